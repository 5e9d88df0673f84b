// Runs of a bucket's version ids in text order, summarized so that two stores can find
// where their version sets differ without listing them.
//
// The fingerprint of a run is the sum, modulo 2^64, of the first 8 bytes of
// SHA-256(version id) read as a big-endian number, over every id in the run, written as
// 16 hex digits. A sum does not depend on the order the ids are read in, and the
// fingerprints of two neighbouring runs add up to that of the run they make together;
// with the count next to it, two runs that hold different ids agree only by a 2^-64
// chance (peers are paired and authenticated: nobody crafts ids against it).
//
// Where SplitRange cuts, the bound is the shortest prefix of the first id after the
// cut that still sorts after the last id before it: the same cut, in fewer bytes.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/bytes.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace kivo::store {

namespace {

class Fingerprint {
 public:
  Fingerprint() : ctx_(EVP_MD_CTX_new()) {}
  ~Fingerprint() { EVP_MD_CTX_free(ctx_); }
  Fingerprint(const Fingerprint&) = delete;
  Fingerprint& operator=(const Fingerprint&) = delete;

  void add(std::string_view id) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx_, id.data(), id.size());
    EVP_DigestFinal_ex(ctx_, md.data(), &len);
    sum_ += load(md.data());
    ++count_;
  }
  std::int64_t count() const { return count_; }
  // Closes the run [lo, hi) and starts the next one empty.
  RangeSummary take(std::string lo, std::string hi) {
    std::string raw(8, '\0');
    for (int i = 0; i < 8; ++i) raw[i] = static_cast<char>(sum_ >> (56 - 8 * i));
    RangeSummary out{std::move(lo), std::move(hi), count_, bytes::hexLower(raw)};
    sum_ = 0;
    count_ = 0;
    return out;
  }

 private:
  static std::uint64_t load(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
  }
  EVP_MD_CTX* ctx_;
  std::uint64_t sum_ = 0;
  std::int64_t count_ = 0;
};

// Statements over the ids of ?1 in [?2, ?3), walking the (bucket, version_id) index;
// `open` for a run without an upper end (hi empty). Literals: the connection caches
// statements by the address of their text.
struct RangeSQL {
  const char* bounded;
  const char* open;
  const char* of(std::string_view hi) const { return hi.empty() ? open : bounded; }
};
constexpr RangeSQL kIDs{
    "SELECT version_id FROM versions WHERE bucket = ?1 AND version_id >= ?2 AND version_id < ?3 "
    "ORDER BY version_id",
    "SELECT version_id FROM versions WHERE bucket = ?1 AND version_id >= ?2 ORDER BY version_id"};
constexpr RangeSQL kCount{
    "SELECT count(*) FROM versions WHERE bucket = ?1 AND version_id >= ?2 AND version_id < ?3",
    "SELECT count(*) FROM versions WHERE bucket = ?1 AND version_id >= ?2"};
// ?3 is bound also for the open form, so that ?4 stays the limit.
constexpr RangeSQL kRefs{
    "SELECT key, version_id FROM versions WHERE bucket = ?1 AND version_id >= ?2 AND version_id < ?3 "
    "ORDER BY version_id LIMIT ?4",
    "SELECT key, version_id FROM versions WHERE bucket = ?1 AND version_id >= ?2 AND ?3 = ?3 "
    "ORDER BY version_id LIMIT ?4"};

// The shortest prefix of `next` that sorts after `prev` (prev < next).
std::string cutBetween(std::string_view prev, std::string_view next) {
  std::size_t i = 0;
  while (i < prev.size() && i < next.size() && prev[i] == next[i]) ++i;
  return std::string(next.substr(0, std::min(next.size(), i + 1)));
}

}  // namespace

Result<RangeSummary> Store::SummarizeRange(std::string_view bucket, std::string_view lo, std::string_view hi) {
  Fingerprint fp;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare(kIDs.of(hi));
    if (!s) return fail(s.error());
    if (hi.empty()) s->args(bucket, lo);
    else s->args(bucket, lo, hi);
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      fp.add(s->colText(0));
    }
  });
  if (!st) return fail(st.error());
  return fp.take(std::string(lo), std::string(hi));
}

Result<std::vector<RangeSummary>> Store::SplitRange(std::string_view bucket, std::string_view lo,
                                                    std::string_view hi, std::size_t parts) {
  std::vector<RangeSummary> out;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto n = c.prepare(kCount.of(hi));
    if (!n) return fail(n.error());
    if (hi.empty()) n->args(bucket, lo);
    else n->args(bucket, lo, hi);
    auto counted = n->step();
    if (!counted) return fail(counted.error());
    const auto total = static_cast<std::size_t>(*counted ? n->colInt(0) : 0);
    const std::size_t each = parts == 0 ? total + 1 : std::max<std::size_t>(1, (total + parts - 1) / parts);

    auto s = c.prepare(kIDs.of(hi));
    if (!s) return fail(s.error());
    if (hi.empty()) s->args(bucket, lo);
    else s->args(bucket, lo, hi);
    Fingerprint fp;
    std::string start(lo), prev;
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      std::string id = s->colText(0);
      // A run closes where the next begins, at the first id it does not hold, so the
      // runs meet without a gap whatever ids the peer holds between them.
      if (static_cast<std::size_t>(fp.count()) == each) {
        std::string cut = cutBetween(prev, id);
        out.push_back(fp.take(start, cut));
        start = std::move(cut);
      }
      fp.add(id);
      prev = std::move(id);
    }
    out.push_back(fp.take(std::move(start), std::string(hi)));
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<VersionRef>> Store::ListRange(std::string_view bucket, std::string_view lo, std::string_view hi,
                                                 std::size_t limit) {
  std::vector<VersionRef> out;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare(kRefs.of(hi));
    if (!s) return fail(s.error());
    const auto lim = static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
    s->args(bucket, lo, hi, lim);
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      out.push_back(VersionRef{s->colText(0), s->colText(1)});
    }
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace kivo::store

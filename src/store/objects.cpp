// Listing (prefix, ordered by key, from the current rows) and key search over the
// current versions of every live bucket.
#include "store/internal.hpp"

namespace kivo::store {

namespace {

// The smallest text greater than every text starting with p, or empty when there is
// none (p made only of 0xff bytes).
std::string successor(std::string p) {
  while (!p.empty() && static_cast<unsigned char>(p.back()) == 0xff) p.pop_back();
  if (!p.empty()) p.back() = static_cast<char>(static_cast<unsigned char>(p.back()) + 1);
  return p;
}

std::string asciiCase(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

Result<std::vector<ObjectInfo>> Store::ListObjects(std::string_view bucket, std::string_view prefix, int maxKeys) {
  if (auto st = requireLiveBucket(bucket); !st) return fail(st.error());
  const std::string pattern = escapeLike(prefix) + "%";
  const int limit = maxKeys > 0 ? maxKeys : 1000;
  // LIKE matches ASCII letters without regard to case, so SQLite cannot turn it into
  // an index range by itself. Every key that LIKE accepts lies between the prefix in
  // capitals and the successor of the prefix in small letters (capitals sort first),
  // so that range bounds the walk of the (bucket, key) primary key without changing
  // the result.
  const std::string lo = asciiCase(prefix, true);
  const std::string hi = successor(asciiCase(prefix, false));
  std::vector<ObjectInfo> out;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = hi.empty() ? c.prepare(
                              "SELECT c.key, v.size, v.etag, v.content_type, v.created_wall, v.version_id "
                              "FROM current c JOIN versions v ON v.bucket = c.bucket AND v.key = c.key AND "
                              "v.version_id = c.version_id "
                              "WHERE c.bucket = ?1 AND c.key >= ?2 AND v.deleted = 0 AND c.key LIKE ?3 ESCAPE '\\' "
                              "ORDER BY c.key LIMIT ?4")
                        : c.prepare(
                              "SELECT c.key, v.size, v.etag, v.content_type, v.created_wall, v.version_id "
                              "FROM current c JOIN versions v ON v.bucket = c.bucket AND v.key = c.key AND "
                              "v.version_id = c.version_id "
                              "WHERE c.bucket = ?1 AND c.key >= ?2 AND c.key < ?5 AND v.deleted = 0 AND "
                              "c.key LIKE ?3 ESCAPE '\\' ORDER BY c.key LIMIT ?4");
    if (!s) return fail(s.error());
    s->bind(1, bucket).bind(2, lo).bind(3, pattern).bind(4, limit);
    if (!hi.empty()) s->bind(5, hi);
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      out.push_back(ObjectInfo{s->colText(0), s->colInt(1), s->colText(2), s->colText(3), s->colInt(4),
                               s->colText(5)});
    }
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<SearchResult>> Store::SearchObjects(std::string_view query, int maxKeys) {
  std::vector<SearchResult> out;
  if (trimSpace(query).empty()) return out;
  const int limit = maxKeys > 0 ? maxKeys : 500;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare(
        "SELECT c.bucket, b.name, c.key, v.size, v.etag, v.content_type, v.created_wall, v.version_id "
        "FROM current c "
        "JOIN versions v ON v.bucket = c.bucket AND v.key = c.key AND v.version_id = c.version_id "
        "JOIN buckets b ON b.bucket_id = c.bucket AND b.deleted = 0 "
        "WHERE v.deleted = 0 AND icontains(c.key, ?1) "
        "ORDER BY b.name, c.key LIMIT ?2");
    if (!s) return fail(s.error());
    s->bind(1, query).bind(2, limit);
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      out.push_back(SearchResult{s->colText(0), s->colText(1), s->colText(2), s->colInt(3), s->colText(4),
                                 s->colText(5), s->colInt(6), s->colText(7)});
    }
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace kivo::store

// The per-shard digests of a bucket's version ids, and their cache.
//
// A shard's digest is SHA-256 chained over every id of the shard in text order: it
// cannot be put together from parts, so computing it reads the whole bucket (about a
// second at a million versions), and peers ask for it at every connection and every
// periodic check. The last result per bucket is kept in memory with the bucket's change
// count (table version_changes, raised by the triggers in every transaction that adds
// or removes one of its version rows, which never move): while the count has not
// moved, the rows have not, and the digest is answered without reading them. The count is read before
// and after a scan, and the scan kept only when both agree, so a write that commits
// during the scan cannot leave a stale digest behind.
//
// A node that starts and is asked at once by a peer should not make it wait a scan: at
// open, a background thread computes the digest of every bucket that holds versions;
// a request that arrives meanwhile waits for that scan and takes its result.
#include <chrono>

#include "core/bytes.hpp"
#include "core/digest.hpp"
#include "logging/log.hpp"
#include "store/internal.hpp"
#include "store/store.hpp"

namespace kivo::store {

Result<std::int64_t> Store::versionChanges(std::string_view bucket) {
  std::int64_t gen = 0;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare("SELECT gen FROM version_changes WHERE bucket = ?");
    if (!s) return fail(s.error());
    auto row = s->args(bucket).step();
    if (!row) return fail(row.error());
    if (*row) gen = s->colInt(0);
    return ok();
  });
  if (!st) return fail(st.error());
  return gen;
}

Result<std::vector<ShardDigest>> Store::scanVersionDigest(std::string_view bucket) {
  struct Acc {
    std::optional<digest::Digest> h;
    std::int64_t n = 0;
  };
  std::map<std::string, Acc> accs;  // ordered by shard name
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare("SELECT version_id FROM versions WHERE bucket = ? ORDER BY version_id");
    if (!s) return fail(s.error());
    s->args(bucket);
    for (;;) {
      if (closing_.load(std::memory_order_relaxed)) return fail(ErrClosed);
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      std::string id = s->colText(0);
      auto& a = accs[verid::Shard(id)];
      if (!a.h) a.h.emplace(digest::Algorithm::SHA256);
      a.h->update(id);
      ++a.n;
    }
  });
  if (!st) return fail(st.error());
  std::vector<ShardDigest> out;
  for (auto& [shard, a] : accs) out.push_back(ShardDigest{shard, bytes::hexLower(a.h->finish()), a.n});
  return out;
}

Result<std::vector<ShardDigest>> Store::VersionDigest(std::string_view bucket) {
  auto cached = [&](std::int64_t changes) -> std::optional<std::vector<ShardDigest>> {
    std::lock_guard lk(digestMu_);
    auto it = digests_.find(bucket);
    if (it == digests_.end() || it->second.changes != changes) return std::nullopt;
    return it->second.shards;
  };
  auto before = versionChanges(bucket);
  if (!before) return fail(before.error());
  if (auto hit = cached(*before)) return std::move(*hit);
  std::lock_guard scan(digestScanMu_);
  before = versionChanges(bucket);
  if (!before) return fail(before.error());
  if (auto hit = cached(*before)) return std::move(*hit);
  auto shards = scanVersionDigest(bucket);
  if (!shards) return fail(shards.error());
  auto after = versionChanges(bucket);
  if (!after) return fail(after.error());
  if (*after == *before) {
    std::lock_guard lk(digestMu_);
    digests_.insert_or_assign(std::string(bucket), CachedDigest{*before, *shards});
  }
  return shards;
}

void Store::warmVersionDigests() {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> buckets;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare("SELECT bucket FROM version_changes ORDER BY bucket");
    if (!s) return fail(s.error());
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      buckets.push_back(s->colText(0));
    }
  });
  std::int64_t versions = 0;
  for (const auto& b : buckets) {
    if (!st) break;
    auto d = VersionDigest(b);
    if (!d) st = fail(d.error());
    else
      for (const auto& shard : *d) versions += shard.Count;
  }
  if (!st) {
    if (!st.error().is(ErrClosed)) logging::warn("version digests not computed at start", {{"err", st.error()}});
    return;
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  logging::debug("version digests computed", {{"buckets", buckets.size()}, {"versions", versions}, {"ms", ms}});
}

void Store::stopDigestWarmer() {
  closing_.store(true);
  if (digestWarmer_.joinable()) digestWarmer_.join();
}

}  // namespace kivo::store

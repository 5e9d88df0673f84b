// Bucket usage from the counters kept by the index database's triggers (kSchema), and
// the space figures derived from them.
#include "store/internal.hpp"
#include "store/store.hpp"

namespace kivo::store {

// Recounts from the version rows in two passes: the INSERT counts contents and delete markers per
// bucket, then the UPDATE adds what the current pointers select. Versions of 10 and 20 bytes of
// one key (the second current), 5 bytes of another and its current marker give versions 3,
// version_bytes 35, delete_markers 1, objects 1, object_bytes 20. A bucket without versions ends
// with no row. It must run inside one transaction, as the table is empty in between.
Status recountBucketUsageTx(Tx& tx) {
  return tx.conn.exec(R"sql(
DELETE FROM bucket_usage;
INSERT INTO bucket_usage(bucket, versions, version_bytes, delete_markers)
  SELECT bucket, SUM(deleted = 0), SUM(IIF(deleted = 0, size, 0)), SUM(deleted <> 0) FROM versions GROUP BY bucket;
UPDATE bucket_usage SET (objects, object_bytes) =
  (SELECT COUNT(*), COALESCE(SUM(v.size), 0) FROM current c CROSS JOIN versions v
   ON v.bucket = c.bucket AND v.key = c.key AND v.version_id = c.version_id
   WHERE c.bucket = bucket_usage.bucket AND v.deleted = 0);
)sql");
}

// The LEFT JOIN keeps counters whose bucket has no row in buckets; those read as not deleted.
Result<std::vector<BucketUsage>> Store::ListBucketUsage() {
  std::vector<BucketUsage> out;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare(
        "SELECT u.bucket, COALESCE(b.deleted, 0), u.objects, u.object_bytes, u.versions, u.version_bytes, "
        "u.delete_markers FROM bucket_usage u LEFT JOIN buckets b ON b.bucket_id = u.bucket ORDER BY u.bucket");
    if (!s) return fail(s.error());
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      out.push_back(BucketUsage{.BucketID = s->colText(0),
                                .Deleted = s->colInt(1) != 0,
                                .Objects = s->colInt(2),
                                .ObjectBytes = s->colInt(3),
                                .Versions = s->colInt(4),
                                .VersionBytes = s->colInt(5),
                                .DeleteMarkers = s->colInt(6)});
    }
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::int64_t> Store::ReclaimableBytes() {
  auto usage = ListBucketUsage();
  if (!usage) return fail(usage.error());
  // Content versions that are not their object's current one, and every content
  // version of a deleted bucket.
  std::int64_t total = 0;
  // With VersionBytes 35 and ObjectBytes 20, a live bucket adds 15 and a deleted one 35.
  for (const auto& u : *usage) total += u.Deleted ? u.VersionBytes : u.VersionBytes - u.ObjectBytes;
  return total;
}

std::int64_t Store::IndexFileBytes() {
  std::int64_t total = 0;
  for (const char* name : {"index.db", "index.db-wal", "index.db-shm"}) {
    std::error_code ec;
    // The error_code overload does not throw: a file that is absent, as the WAL files may be,
    // counts as zero.
    const auto n = std::filesystem::file_size(dataDir_ / name, ec);
    if (!ec) total += static_cast<std::int64_t>(n);
  }
  return total;
}

}  // namespace kivo::store

// Disk usage of the data directory's volume, what the node keeps there (in total and by
// bucket, from the counters the store keeps with every write, so the answer costs the
// same however many objects there are), and the space a purge of history and deleted
// buckets would free.
#include <map>

#include "mgmt/management.hpp"
#include "http/util.hpp"
#include "mgmt/reply.hpp"
#include "nodecfg/config.hpp"
#include "store/catalog.hpp"

namespace kivo::mgmt {

void GetStorageUsage(Context& ctx, http::ResponseWriter& w, http::Request&) {
  std::string dataDir = ctx.cfg->Snapshot().DataDir;
  if (dataDir.empty()) return WriteJSONError(w, 500, "data directory not configured");
  auto space = ctx.meter.stat(dataDir);
  if (!space) return WriteJSONError(w, 500, "failed to read disk usage: " + space.error().message());
  StorageUsage u;
  u.dataDir = dataDir;
  u.diskTotalBytes = space->Total;
  u.diskFreeBytes = space->Free;
  if (ctx.store == nullptr) {
    u.dataUsedBytes = ctx.meter.dirSize(dataDir);
    return (void)http::WriteJSON(w, 200, toJSON(u));
  }
  auto counters = ctx.store->ListBucketUsage();
  if (!counters) return WriteJSONError(w, 500, "failed to read bucket usage: " + counters.error().message());
  auto live = ctx.store->ListBuckets();
  if (!live) return WriteJSONError(w, 500, "failed to list buckets: " + live.error().message());
  std::map<std::string, const store::BucketUsage*, std::less<>> byID;
  std::int64_t stored = ctx.store->IndexFileBytes();
  for (const auto& c : *counters) {
    byID[c.BucketID] = &c;
    stored += c.VersionBytes;
    u.reclaimableBytes += c.Deleted ? c.VersionBytes : c.VersionBytes - c.ObjectBytes;
  }
  u.dataUsedBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(stored, 0));
  for (const auto& b : *live) {
    BucketUsageRow row;
    row.id = b.BucketID;
    row.name = b.Name;
    if (auto it = byID.find(b.BucketID); it != byID.end()) {
      row.objects = it->second->Objects;
      row.size = it->second->ObjectBytes;
      row.versions = it->second->Versions;
      row.versionBytes = it->second->VersionBytes;
    }
    u.buckets.push_back(std::move(row));
  }
  WriteJSONReply(w, 200, toJSON(u));
}

}  // namespace kivo::mgmt

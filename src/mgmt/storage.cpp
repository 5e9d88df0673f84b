// Disk usage of the data directory's volume and of the data directory itself, and the
// space a purge of history and deleted buckets would free.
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
  StorageUsage u{dataDir, space->Total, space->Free, ctx.meter.dirSize(dataDir)};
  if (ctx.store) {
    auto reclaimable = ctx.store->ReclaimableBytes();
    if (!reclaimable) return WriteJSONError(w, 500, "failed to read reclaimable space: " + reclaimable.error().message());
    u.reclaimableBytes = *reclaimable;
  }
  http::WriteJSON(w, 200, toJSON(u));
}

}  // namespace kivo::mgmt

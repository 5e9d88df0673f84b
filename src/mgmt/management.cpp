// The management route table for the routes built in this module.
#include "mgmt/management.hpp"
#include "mgmt/reply.hpp"
#include "nodecfg/config.hpp"

namespace kivo::mgmt {

namespace {

using Op = void (*)(Context&, http::ResponseWriter&, http::Request&);

// The closure copies op, since the parameter is gone once bind returns, and holds ctx by
// reference, so the Context must stay in place for as long as the handler can be called.
http::Handler bind(Context& ctx, Op op) {
  return [&ctx, op](http::ResponseWriter& w, http::Request& r) { op(ctx, w, r); };
}

}  // namespace

Status registerManagementRoutes(http::Router& router, Context& ctx) {
  struct Route {
    const char* method;
    const char* pattern;
    Op op;
    bool gated;
  };
  // The last column is the setup gate. The two setup routes must stay false: a gate on them would
  // refuse the very request that completes the setup and opens the gated routes.
  static const Route routes[] = {
      {"GET", "/api/v1/setup/status", GetSetupStatus, false},
      {"POST", "/api/v1/setup", PostSetup, false},
      {"GET", "/api/v1/storage/info", GetStorageInfo, false},
      {"GET", "/api/v1/node", GetNodeConfig, false},
      {"PATCH", "/api/v1/node", PatchNodeConfig, false},
      {"GET", "/api/v1/devices", ListDevices, true},
      {"POST", "/api/v1/devices", CreateDevice, true},
      {"GET", "/api/v1/devices/{id}", GetDevice, true},
      {"PATCH", "/api/v1/devices/{id}", PatchDevice, true},
      {"POST", "/api/v1/devices/{id}/webrtc/connect", PostWebRTCConnect, true},
      {"POST", "/api/v1/devices/{id}/webrtc/disconnect", PostWebRTCDisconnect, true},
      {"GET", "/api/v1/devices/{id}/webrtc/status", GetWebRTCStatus, true},
      {"GET", "/api/v1/events", GetEvents, false},
      {"GET", "/api/v1/storage/usage", GetStorageUsage, true},
      {"GET", "/api/v1/replication/progress", GetReplicationProgress, true},
      {"GET", "/api/v1/replication/traffic", GetReplicationTraffic, true},
      {"PATCH", "/api/v1/buckets/{bucket}", PatchBucketMeta, true},
      {"GET", "/api/v1/buckets/{bucket}/versions/{key...}", ListVersions, true},
      {"POST", "/api/v1/buckets/{bucket}/resolve/{key...}", ResolveConflict, true},
      {"GET", "/api/v1/conflicts", ListConflicts, true},
      {"GET", "/api/v1/search", SearchObjects, true},
  };
  nodecfg::Config* cfg = ctx.cfg;
  for (const auto& rt : routes) {
    http::Handler h = bind(ctx, rt.op);
    // The gate wraps the bound handler, so a refused request does not reach op. Its test captures
    // the pointer by value because cfg is a local variable of this function and the test runs long
    // after it has returned.
    if (rt.gated) h = gate([cfg] { return cfg->SetupComplete(); }, std::move(h));
    // The first refused route ends the registration. Routes added before it are not taken out
    // again, so a failure leaves the router partly filled.
    if (auto st = router.handle(rt.method, rt.pattern, std::move(h)); !st) return st;
  }
  return ok();
}

}  // namespace kivo::mgmt

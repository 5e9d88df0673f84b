// Node settings: the public part of the configuration and the device profile edit.
#include "core/text.hpp"
#include "mgmt/management.hpp"
#include "http/util.hpp"
#include "mgmt/reply.hpp"
#include "nodecfg/config.hpp"

namespace kivo::mgmt {

namespace {

NodeConfigPublic publicOf(const nodecfg::Data& d) {
  return NodeConfigPublic{d.NodeID, d.Port, d.ManagementPort, d.DeviceName, d.DeviceType, d.DataDir};
}

}  // namespace

void GetNodeConfig(Context& ctx, http::ResponseWriter& w, http::Request&) {
  http::WriteJSON(w, 200, toJSON(publicOf(ctx.cfg->Snapshot())));
}

void PatchNodeConfig(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto body = http::DecodeJSON(r);
  if (!body) return WriteJSONDecodeError(w, body.error());
  auto patch = readNodeConfigPatch(*body);
  if (!patch) return WriteJSONError(w, 400, "invalid JSON: " + patch.error().message());

  std::optional<std::string> name;
  if (patch->deviceName) {
    name = std::string(text::trimSpace(*patch->deviceName));
    if (auto problem = deviceNameProblem("device_name", *name)) return WriteJSONError(w, 400, *problem);
  }
  if (patch->deviceType) {
    if (auto problem = deviceTypeProblem("device_type", *patch->deviceType)) return WriteJSONError(w, 400, *problem);
  }

  auto saved = ctx.cfg->Update([&](nodecfg::Data& d) {
    if (name) d.DeviceName = *name;
    if (patch->deviceType) d.DeviceType = *patch->deviceType;
  });
  if (!saved) return WriteJSONError(w, 500, "failed to save config: " + saved.error().message());
  GetNodeConfig(ctx, w, r);
}

}  // namespace kivo::mgmt

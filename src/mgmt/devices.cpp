// The device list and the peer-connection view of each device.
//
// Device rows live in the store; the live connections in the session manager, which
// exists only once the mesh has started. A row reaches its peer through its
// remote_node_id, so the connection routes look that id up and ask the manager; with
// no manager (or no id) they give the idle answers instead of failing, because the UI
// polls them for every row, started mesh or not.
#include "core/text.hpp"
#include "mgmt/management.hpp"
#include "http/util.hpp"
#include "mgmt/reply.hpp"
#include "store/devices.hpp"

namespace kivo::mgmt {

namespace json = boost::json;

namespace {

// Store failures of the device routes: the two known kinds, anything else as 500.
void writeDeviceError(http::ResponseWriter& w, const Error& e) {
  if (e.is(store::ErrNotFound)) return WriteJSONError(w, 404, "device not found");
  if (e.is(store::ErrNameExists)) return WriteJSONError(w, 409, "device name already exists");
  WriteJSONError(w, 500, e.message());
}

// The peer node id of device `id`, trimmed; empty when there is no store, no such
// device or the read failed, which the callers treat as "no peer".
std::string deviceRemoteNodeID(Context& ctx, std::string_view id) {
  if (ctx.devices == nullptr) return {};
  auto d = ctx.devices->GetDevice(id);
  if (!d) return {};
  return std::string(text::trimSpace(d->RemoteNodeID));
}

}  // namespace

void ListDevices(Context& ctx, http::ResponseWriter& w, http::Request&) {
  if (ctx.devices == nullptr) return WriteJSONError(w, 500, "store not open");
  auto rows = ctx.devices->ListDevices();
  if (!rows) return WriteJSONError(w, 500, rows.error().message());
  json::array out;  // an empty list must still be [], which the UI iterates
  for (const auto& d : *rows) out.emplace_back(toJSON(d));
  WriteJSONReply(w, 200, out);
}

void CreateDevice(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto body = http::DecodeJSON(r);
  if (!body) return WriteJSONError(w, 400, "invalid JSON: " + body.error().message());
  auto req = readCreateDeviceRequest(*body);
  if (!req) return WriteJSONError(w, 400, "invalid JSON: " + req.error().message());
  // The name is kept as typed (blanks included); a missing one is refused.
  if (req->name.empty()) return WriteJSONError(w, 400, "name is required");
  if (auto problem = deviceNameProblem("name", req->name)) return WriteJSONError(w, 400, *problem);
  if (auto problem = deviceTypeProblem("device_type", req->deviceType)) return WriteJSONError(w, 400, *problem);

  if (ctx.devices == nullptr) return WriteJSONError(w, 500, "store not open");
  store::Device d;
  d.Name = req->name;
  d.DeviceType = req->deviceType;
  // Stored trimmed: the mesh matches announces and liveness by the exact trimmed node
  // id, so a pasted id with stray blanks would otherwise never go online and the
  // peer's first announce would add a second row for it.
  d.RemoteNodeID = std::string(text::trimSpace(req->remoteNodeID));
  auto created = ctx.devices->CreateDevice(std::move(d));
  if (!created) return writeDeviceError(w, created.error());
  WriteJSONReply(w, 201, toJSON(*created));
}

void GetDevice(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  if (ctx.devices == nullptr) return WriteJSONError(w, 500, "store not open");
  auto d = ctx.devices->GetDevice(r.param("id"));
  if (!d) return writeDeviceError(w, d.error());
  WriteJSONReply(w, 200, toJSON(*d));
}

void PatchDevice(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  std::string id(r.param("id"));
  auto body = http::DecodeJSON(r);
  if (!body) return WriteJSONError(w, 400, "invalid JSON: " + body.error().message());
  auto patch = readDevicePatch(*body);
  if (!patch) return WriteJSONError(w, 400, "invalid JSON: " + patch.error().message());
  // Same rule as on create: a row never loses its name. Null or absent means "keep".
  if (patch->Name && patch->Name->empty()) return WriteJSONError(w, 400, "name is required");
  if (patch->Name) {
    if (auto problem = deviceNameProblem("name", *patch->Name)) return WriteJSONError(w, 400, *problem);
  }
  if (patch->DeviceType) {
    if (auto problem = deviceTypeProblem("device_type", *patch->DeviceType)) return WriteJSONError(w, 400, *problem);
  }

  if (ctx.devices == nullptr) return WriteJSONError(w, 500, "store not open");
  auto d = ctx.devices->UpdateDevice(id, *patch);
  if (!d) return writeDeviceError(w, d.error());
  WriteJSONReply(w, 200, toJSON(*d));
}

void PostWebRTCConnect(Context&, http::ResponseWriter& w, http::Request&) {
  // Sessions start on their own when a peer announces itself; there is nothing to
  // trigger here, so the request is only acknowledged.
  w.writeHeader(202);
}

void PostWebRTCDisconnect(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  if (auto mesh = ctx.meshRef.load()) {
    std::string remote = deviceRemoteNodeID(ctx, r.param("id"));
    if (!remote.empty()) mesh->Disconnect(remote);
  }
  w.writeHeader(204);
}

void GetWebRTCStatus(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  MeshControl::PeerStatus st;  // disconnected / pending
  if (auto mesh = ctx.meshRef.load()) {
    std::string remote = deviceRemoteNodeID(ctx, r.param("id"));
    if (!remote.empty()) st = mesh->Status(remote);
  }
  WriteJSONReply(w, 200, peerStatusJSON(st.state, st.handshake, st.error));
}

}  // namespace kivo::mgmt

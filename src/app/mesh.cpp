#include "app/mesh.hpp"

#include "logging/log.hpp"
#include "signaling/hub.hpp"
#include "signaling/url.hpp"

namespace kivo::app {

namespace {

// The value in double quotes with backslash escapes, as error texts show outside input.
std::string goQuoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char* hex = "0123456789abcdef";
          out += "\\x";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

}  // namespace

Status startMesh(const CancelToken& ctx, const std::shared_ptr<store::Store>&, const std::shared_ptr<uievents::Hub>&,
                 const nodecfg::Data& d) {
  auto base = signaling::ParseUpstream(d.SignalingURL);
  if (!base) return fail("invalid signaling_url " + goQuoted(d.SignalingURL));

  signaling::InitSharedHub(ctx, *base, d.SignalingToken, d.NodeID, d.DeviceName, d.DeviceType);

  // Never log the token: only the configured address.
  logging::info("mesh started", {{"node_id", d.NodeID}, {"signaling", d.SignalingURL}});
  return ok();
}

Status MeshStarter::startOnce() {
  std::lock_guard lk(mu_);
  if (spent_) return ok();
  spent_ = true;
  return startMesh(ctx_, st_, hub_, cfg_->Snapshot());
}

}  // namespace kivo::app

#include "app/mesh.hpp"

#include "core/text.hpp"
#include "logging/log.hpp"
#include "signaling/hub.hpp"
#include "signaling/url.hpp"

namespace kivo::app {

Status startMesh(const CancelToken& ctx, const std::shared_ptr<store::Store>&, const std::shared_ptr<uievents::Hub>&,
                 const nodecfg::Data& d) {
  auto base = signaling::ParseUpstream(d.SignalingURL);
  if (!base) return fail("invalid signaling_url " + text::goQuoted(d.SignalingURL));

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

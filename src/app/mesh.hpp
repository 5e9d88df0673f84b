// The once-only start of the distributed half of the node.
//
// startOnce runs startMesh at most once per process, whoever calls first: run at
// start-up when the node is already set up, or the setup endpoint when the first-time
// setup completes. A second caller waits until the first attempt has finished and
// then returns no error, also when that attempt failed. The mesh is never stopped
// explicitly: its tasks end with the run's cancellation token.
#pragma once

#include <memory>
#include <mutex>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "nodecfg/config.hpp"

namespace kivo::store { class Store; }
namespace kivo::uievents { class Hub; }

namespace kivo::app {

// Starts the signaling link for a set-up node. Fails only when the signaling address
// is unusable: "invalid signaling_url \"...\"".
Status startMesh(const CancelToken& ctx, const std::shared_ptr<store::Store>& st,
                 const std::shared_ptr<uievents::Hub>& hub, const nodecfg::Data& d);

class MeshStarter {
 public:
  MeshStarter(CancelToken ctx, std::shared_ptr<store::Store> st, std::shared_ptr<uievents::Hub> hub,
              std::shared_ptr<nodecfg::Config> cfg)
      : ctx_(std::move(ctx)), st_(std::move(st)), hub_(std::move(hub)), cfg_(std::move(cfg)) {}

  // The setup hook: the first call starts the mesh with a fresh configuration snapshot
  // and returns its error; later calls do nothing.
  Status startOnce();

 private:
  const CancelToken ctx_;
  const std::shared_ptr<store::Store> st_;
  const std::shared_ptr<uievents::Hub> hub_;
  const std::shared_ptr<nodecfg::Config> cfg_;
  std::mutex mu_;     // held across the attempt, so a second caller waits for it
  bool spent_ = false;  // guarded by mu_
};

}  // namespace kivo::app

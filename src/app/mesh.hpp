// The start of the distributed half of the node: the signaling link, the WebRTC stack,
// the replicator and the session manager, wired to the store (its version and bucket
// hooks, its device table) and the UI events.
//
// startMesh returns the running Mesh, which `run` owns and stops at shutdown: stop()
// ends every session, the replicator, the signaling link and the WebRTC stack and joins
// their threads, so nothing of the mesh runs past `run`.
//
// MeshStarter runs startMesh at most once per process, whoever calls first: run at
// start-up when the node is already set up, or the setup endpoint when the first-time
// setup completes. A second caller waits until the first attempt has finished and then
// returns no error, also when that attempt failed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "nodecfg/config.hpp"

namespace kivo::store { class Store; class Replica; }
namespace kivo::uievents { class Hub; }
namespace kivo::mgmt { struct Context; }
namespace kivo::signaling { class Hub; }
namespace kivo::mesh { class Manager; }
namespace kivo::replication { class Replicator; }
namespace kivo::mesh::rtc { class Factory; }

namespace kivo::app {

// Settings of the mesh that come from the environment rather than the configuration.
struct MeshEnv {
  // KIVO_STUN: "host:port" of the STUN server; set and empty means none.
  std::string stunServer = "stun.l.google.com:19302";
  // KIVO_RTC_LOOPBACK=1: gather loopback candidates only (tests and local demos).
  bool loopbackOnly = false;
  // KIVO_RTC: the WebRTC backend, "own" or "native"; empty means the build's default.
  std::string rtcBackend;
  // KIVO_ANTI_ENTROPY_SECONDS: how often live peers compare their stores (default 15
  // minutes; tests shorten it).
  std::chrono::milliseconds antiEntropyPeriod{15 * 60 * 1000};
  // KIVO_AE_RANGES=0: compare by shard only and fetch every content by blob request, as
  // nodes before range drills and inline contents did (to measure or test against them).
  bool rangeReconcile = true;

  static MeshEnv FromEnvironment();
};

class Mesh {
 public:
  Mesh() = default;
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;
  ~Mesh();
  // Ends sessions, then the replicator (and the store hooks that reach it), then the
  // signaling link, then the WebRTC stack; idempotent.
  void stop();

  std::shared_ptr<signaling::Hub> link;
  std::shared_ptr<mesh::rtc::Factory> rtc;
  std::shared_ptr<mesh::Manager> manager;
  std::shared_ptr<replication::Replicator> replicator;
  std::shared_ptr<store::Replica> store;  // whose hooks lead to the replicator
  std::shared_ptr<void> registry;  // the store's device-table adapter the manager uses
};

// Starts the mesh for a set-up node. Fails when the signaling address is unusable
// ("invalid signaling_url \"...\""), the node id is empty ("node_id is empty") or the
// WebRTC stack cannot start; nothing is left running then. hctx (may be null) receives
// the manager for the device routes.
Result<std::unique_ptr<Mesh>> startMesh(const CancelToken& ctx, const std::shared_ptr<store::Store>& st,
                                        const std::shared_ptr<uievents::Hub>& hub, const nodecfg::Data& d,
                                        mgmt::Context* hctx, const MeshEnv& env);

class MeshStarter {
 public:
  MeshStarter(CancelToken ctx, std::shared_ptr<store::Store> st, std::shared_ptr<uievents::Hub> hub,
              std::shared_ptr<nodecfg::Config> cfg, mgmt::Context* hctx, MeshEnv env)
      : ctx_(std::move(ctx)), st_(std::move(st)), hub_(std::move(hub)), cfg_(std::move(cfg)), hctx_(hctx),
        env_(std::move(env)) {}

  // The setup hook: the first call starts the mesh with a fresh configuration snapshot
  // and returns its error; later calls do nothing.
  Status startOnce();
  // Stops the mesh if it runs; later startOnce calls do nothing.
  void stop();

 private:
  const CancelToken ctx_;
  const std::shared_ptr<store::Store> st_;
  const std::shared_ptr<uievents::Hub> hub_;
  const std::shared_ptr<nodecfg::Config> cfg_;
  mgmt::Context* const hctx_;
  const MeshEnv env_;
  std::mutex mu_;       // held across the attempt, so a second caller waits for it
  bool spent_ = false;  // guarded by mu_
  std::unique_ptr<Mesh> mesh_;  // guarded by mu_
};

}  // namespace kivo::app

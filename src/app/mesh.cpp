/*
 * Builds the peer-to-peer half of the node and takes it down again. Local changes flow from the
 * store's hooks to the replicator, while the manager gets the replicator, the signaling link and
 * the WebRTC factory to run its sessions with; device and download changes go out as UI events.
 * Small adapters let the manager use the store's device table and let the management routes query
 * the manager and the replicator. Start-up wires everything before the manager starts, and
 * shutdown begins with the manager, because it holds plain pointers to objects the Mesh owns.
 */
#include "app/mesh.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "hlc/hlc.hpp"
#include "mgmt/context.hpp"
#include "logging/log.hpp"
#include "mesh/manager.hpp"
#include "mesh/rtc/backends.hpp"
#include "replication/replicator.hpp"
#include "signaling/hub.hpp"
#include "signaling/url.hpp"
#include "store/store.hpp"
#include "uievents/hub.hpp"

namespace kivo::app {

namespace {

// The store's device list as the manager's device registry.
class StoreDevices final : public mesh::DeviceRegistry {
 public:
  explicit StoreDevices(std::shared_ptr<store::Devices> st) : st_(std::move(st)) {}
  Status SetDeviceOnline(const std::string& remoteNodeID, bool online) override {
    return st_->SetDeviceOnline(remoteNodeID, online);
  }
  Status UpsertMeshDevice(const std::string& remoteNodeID, const std::string& name, std::int64_t type) override {
    return st_->UpsertMeshDevice(remoteNodeID, name, type);
  }

 private:
  std::shared_ptr<store::Devices> st_;
};

// The manager as the device routes see it. It holds the manager weakly: once the mesh
// has stopped, the routes answer their defaults.
class ManagerControl final : public mgmt::MeshControl {
 public:
  explicit ManagerControl(std::weak_ptr<mesh::Manager> m) : m_(std::move(m)) {}
  PeerStatus Status(const std::string& remoteNodeID) override {
    PeerStatus out;
    // lock() keeps the manager alive for the length of the call, even if the mesh is being stopped
    // on another thread.
    if (auto m = m_.lock()) {
      auto s = m->Status(remoteNodeID);
      out.state = s.state;
      out.handshake = s.handshake;
      out.error = s.error;
    }
    return out;
  }
  void Disconnect(const std::string& remoteNodeID) override {
    if (auto m = m_.lock()) m->Disconnect(remoteNodeID);
  }

 private:
  std::weak_ptr<mesh::Manager> m_;
};

// The replicator's downloads as the progress route sees them.
class ReplicatorProgress final : public mgmt::ReplicationProgress {
 public:
  // Held weakly, so the routes cannot prolong the replicator's life; once it is gone, both lists
  // come back empty.
  explicit ReplicatorProgress(std::weak_ptr<replication::Replicator> r) : r_(std::move(r)) {}
  std::vector<mgmt::ProgressItem> InFlight() override {
    std::vector<mgmt::ProgressItem> out;
    if (auto r = r_.lock())
      for (auto& it : r->InFlight())
        out.push_back({std::move(it.bucket), std::move(it.key), std::move(it.version_id),
                       std::move(it.content_hash), it.size, it.received});
    return out;
  }
  std::vector<mgmt::PeerTraffic> Traffic() override {
    std::vector<mgmt::PeerTraffic> out;
    if (auto r = r_.lock())
      for (auto& t : r->Traffic())
        out.push_back({std::move(t.node), t.bytesSent, t.framesSent, t.bytesReceived, t.framesReceived});
    return out;
  }

 private:
  std::weak_ptr<replication::Replicator> r_;
};

// Progress of a download as a UI event; the bucket by its name when the store knows it.
void publishProgress(uievents::Hub& hub, store::Buckets* st, const replication::ProgressEvent& e) {
  std::optional<std::string> name;
  if (st) name = st->BucketNameByID(e.Bucket);
  hub.Publish(uievents::Event{.Type = "replication",
                              .Action = e.Done ? "complete" : "progress",
                              .Bucket = name ? *name : e.Bucket,
                              .Key = e.Key,
                              .VersionID = e.VersionID,
                              .ContentHash = e.ContentHash,
                              .Size = e.Size,
                              .Received = e.Received});
}

}  // namespace

// Each variable that is unset leaves the default from the struct in place.
MeshEnv MeshEnv::FromEnvironment() {
  MeshEnv env;
  if (const char* stun = std::getenv("KIVO_STUN")) env.stunServer = std::string(text::trimSpace(stun));
  // Compared untrimmed: only exactly "1" turns it on.
  if (const char* lo = std::getenv("KIVO_RTC_LOOPBACK")) env.loopbackOnly = std::string_view(lo) == "1";
  if (const char* be = std::getenv("KIVO_RTC")) env.rtcBackend = std::string(text::trimSpace(be));
  if (const char* ae = std::getenv("KIVO_ANTI_ENTROPY_SECONDS")) {
    // Zero, negative or unparsable values are ignored and the default period stays.
    if (auto secs = hlc::parseInt64(text::trimSpace(ae)); secs && *secs > 0)
      env.antiEntropyPeriod = std::chrono::seconds(*secs);
  }
  // Any value other than "0", even an empty one, leaves range comparison on.
  if (const char* r = std::getenv("KIVO_AE_RANGES")) env.rangeReconcile = std::string_view(text::trimSpace(r)) != "0";
  return env;
}

Mesh::~Mesh() { stop(); }

// Each member is reset after it is stopped and tested before use, so a second call, such as the
// destructor's after an explicit stop, finds nothing to do.
void Mesh::stop() {
  // First, because the manager uses the replicator and the device registry through raw pointers;
  // both must outlive it.
  if (manager) manager->Stop();
  manager.reset();
  if (store) {
    // The hooks are removed before the replicator stops, so new local changes no longer lead to
    // it. The store itself lives on with its other owners.
    store->SetVersionHook(nullptr);
    store->SetBucketHook(nullptr);
    store->SetPurgeHook(nullptr);
  }
  if (replicator) replicator->stop();
  replicator.reset();
  store.reset();
  if (link) link->Stop();
  link.reset();
  // Last: every peer connection is closed by now, and the stack's threads end here.
  rtc.reset();
  // Only released here: the manager that held a raw pointer to it is gone.
  registry.reset();
}

Result<std::unique_ptr<Mesh>> startMesh(const CancelToken& ctx, const std::shared_ptr<store::Store>& st,
                                        const std::shared_ptr<uievents::Hub>& hub, const nodecfg::Data& d,
                                        mgmt::Context* hctx, const MeshEnv& env) {
  // The address and the node id are checked before anything is created, so these failures need no
  // clean-up.
  auto base = signaling::ParseUpstream(d.SignalingURL);
  if (!base) return fail("invalid signaling_url " + text::goQuoted(d.SignalingURL));
  const std::string nodeID(text::trimSpace(d.NodeID));
  if (nodeID.empty()) return fail("node_id is empty");

  auto m = std::make_unique<Mesh>();
  auto factory =
      mesh::rtc::makeFactory(env.rtcBackend, {.stunServer = env.stunServer, .loopbackOnly = env.loopbackOnly});
  // The last step that can return an error. It comes before the link starts, so a failed attempt
  // leaves no link running.
  if (!factory) return failWrap("webrtc", factory.error());
  logging::info("webrtc backend",
                {{"backend", env.rtcBackend.empty() ? std::string(mesh::rtc::defaultBackend()) : env.rtcBackend}});
  m->rtc = std::shared_ptr<mesh::rtc::Factory>(std::move(*factory));

  m->link = signaling::Hub::Create(*base, d.SignalingToken, nodeID, d.DeviceName, d.DeviceType);
  m->link->Start(ctx);

  // The replicator is the store's hooks before the manager can report a peer.
  if (st) {
    replication::Options ropts;
    ropts.link.period = env.antiEntropyPeriod;
    ropts.rangeReconcile = env.rangeReconcile;
    // Zero turns inline contents off, so each content is then fetched by a blob request.
    if (!env.rangeReconcile) ropts.inlineMax = 0;
    m->replicator = std::make_shared<replication::Replicator>(st, ropts);
    // The hooks capture a weak pointer: a strong one would let the store keep the replicator alive
    // for as long as the hooks are set.
    std::weak_ptr<replication::Replicator> rep = m->replicator;
    st->SetVersionHook([rep](const store::Version& v) {
      if (auto r = rep.lock()) r->OnLocalVersion(v);
    });
    st->SetBucketHook([rep](const store::BucketRecord& b) {
      if (auto r = rep.lock()) r->OnLocalBucket(b);
    });
    st->SetPurgeHook([rep](const store::PurgeRecord& p) {
      if (auto r = rep.lock()) r->OnLocalPurge(p);
    });
    // Kept so that stop() can clear the hooks; it stays null when there is no store, and stop()
    // then skips that step.
    m->store = st;
    if (hub) {
      m->replicator->SetProgressObserver(
          [hub, st](const replication::ProgressEvent& e) { publishProgress(*hub, st.get(), e); });
    }
    if (hctx) hctx->repRef.store(std::make_shared<ReplicatorProgress>(m->replicator));
  }

  // No peer is connected yet: devices an earlier run left online are offline now. This
  // happens before the manager exists, so no peer can be marked online and then reset.
  if (st) {
    // Not fatal: the mesh still starts, and only the shown device state may be stale.
    if (auto cl = st->ClearDeviceLiveness(); !cl) logging::warn("clear device liveness failed", {{"err", cl.error()}});
  }

  m->manager = std::make_shared<mesh::Manager>(
      mesh::LocalProfile{nodeID, d.DeviceName, d.DeviceType}, d.StorageSecret, m->replicator.get(), m->link, m->rtc);
  if (st) {
    // The manager gets only a raw pointer, so the Mesh keeps the adapter alive in registry. A
    // shared_ptr<void> made from it still runs the right destructor.
    auto devices = std::make_shared<StoreDevices>(st);
    m->manager->SetDeviceRegistry(devices.get());
    m->registry = devices;
  }
  if (hub) {
    // Carries nothing but its type: subscribers learn that some device changed, not which one.
    m->manager->SetDeviceChangeHook([hub] { hub->Publish(uievents::Event{.Type = "device"}); });
  }
  // Started only once the registry and the change hook are set, so the first peer already finds
  // them in place.
  m->manager->Start(ctx);
  if (hctx) hctx->meshRef.store(std::make_shared<ManagerControl>(m->manager));

  // Never log the token or credentials in the URL: only the redacted address.
  logging::info("mesh started", {{"node_id", nodeID}, {"signaling", m->link->logURL()}});
  return m;
}

// The attempt is marked as spent before it runs, so a failed start is not retried in this process:
// the first caller gets the error, later ones get ok. The snapshot is taken here rather than at
// construction, so settings saved by a first-time setup are seen.
Status MeshStarter::startOnce() {
  std::lock_guard lk(mu_);
  if (spent_) return ok();
  spent_ = true;
  auto m = startMesh(ctx_, st_, hub_, cfg_->Snapshot(), hctx_, env_);
  if (!m) return std::unexpected(m.error());
  mesh_ = std::move(*m);
  return ok();
}

// Waits for a start in progress, since startOnce holds the lock throughout. Setting spent_ even
// when no mesh exists keeps a late setup call from starting one during shutdown.
void MeshStarter::stop() {
  std::unique_ptr<Mesh> m;
  {
    std::lock_guard lk(mu_);
    spent_ = true;
    // Moved out under the lock but stopped after it is released, so a concurrent startOnce returns
    // at once instead of waiting for the sessions to end.
    m = std::move(mesh_);
  }
  if (m) m->stop();
}

}  // namespace kivo::app

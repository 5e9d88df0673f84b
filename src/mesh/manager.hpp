// Manager: turns the announces heard on the signaling link into peer sessions, at most
// one live session per peer, and passes the sessions' events on to the device registry,
// a device-change hook and the peer observer (replication).
//
// The node with the smaller id offers. A peer's announces (every 5 s) are what start a
// new attempt after a session has failed or ended; the manager has no timers of its own.
// When a session finds that the peer has started over (see Session), its successor
// starts at once, whatever the number of sessions negotiating.
// At most maxConnecting sessions negotiate at once: further announces wait for the next
// round, so a flood of announces cannot start unbounded sessions.
//
// Threads: each session runs on a thread the manager owns; Stop() ends every session and
// joins them. onAnnounce runs on the signaling link's reading thread, Status and
// Disconnect on management request threads, the Events operations on session threads.
// mu_ guards the session table; it may be held while a session's own lock is taken,
// never the reverse, and never while calling the registry, the hook, the observer, or a
// session's Connect or Disconnect.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "mesh/peer.hpp"
#include "mesh/rtc/rtc.hpp"
#include "mesh/session.hpp"
#include "signaling/link.hpp"

namespace kivo::mesh {

// Announced device names are cut to this many bytes (at a character boundary).
inline constexpr std::size_t maxAnnouncedNameBytes = 128;

class Manager final : public Events {
 public:
  struct Options {
    SessionTimings timings{};
    std::size_t maxConnecting = 8;
  };

  struct PeerStatus {
    std::string state = "disconnected";
    std::string handshake = "pending";
    // The running session's error, or else the last failed attempt's.
    std::string error;
    bool found = false;
  };

  // storageSecret is trimmed; obs may be null.
  Manager(LocalProfile local, std::string_view storageSecret, PeerObserver* obs,
          std::shared_ptr<signaling::Link> link, std::shared_ptr<rtc::Factory> factory, Options opts);
  Manager(LocalProfile local, std::string_view storageSecret, PeerObserver* obs,
          std::shared_ptr<signaling::Link> link, std::shared_ptr<rtc::Factory> factory)
      : Manager(std::move(local), storageSecret, obs, std::move(link), std::move(factory), Options{}) {}
  ~Manager() override;

  // Set before Start; the registry outlives the manager.
  void SetDeviceRegistry(DeviceRegistry* r);
  void SetDeviceChangeHook(std::function<void()> fn);
  // Installs the announce handler; sessions are children of ctx.
  void Start(const CancelToken& ctx);
  // Ends every session and joins their threads; idempotent.
  void Stop();

  // Exact id, not trimmed.
  PeerStatus Status(const std::string& remoteNodeID) const;
  void Disconnect(const std::string& remoteNodeID);

  void onAnnounce(const std::string& remoteNodeID, const std::string& name, std::int64_t deviceType);

  void OnConnected(const std::shared_ptr<Peer>& peer) override;
  void OnDisconnected(const std::string& remoteNodeID) override;
  void OnFrame(const std::string& remoteNodeID, std::span<const std::uint8_t> frame) override;
  void OnPeerRestarted(const std::string& remoteNodeID, const std::string& offerSdp, const Peer* session) override;

 private:
  // Creates the peer's session, replacing any entry, and starts its thread.
  void startSessionLocked(const std::string& remote, const std::string& initialOffer);
  void runSession(std::uint64_t task, const std::shared_ptr<Session>& s);
  void reapFinished();
  void deviceChanged();

  const LocalProfile local_;
  const std::string storageSecret_;
  PeerObserver* const obs_;
  const std::shared_ptr<signaling::Link> link_;
  const std::shared_ptr<rtc::Factory> factory_;
  const Options opts_;
  DeviceRegistry* registry_ = nullptr;  // set before Start
  std::function<void()> onDeviceChange_;  // set before Start

  mutable std::mutex mu_;
  std::optional<CancelToken> token_;                           // guarded by mu_
  bool stopped_ = false;                                       // guarded by mu_
  std::map<std::string, std::shared_ptr<Session>> sessions_;   // guarded by mu_
  std::map<std::string, std::string> lastError_;               // guarded by mu_
  std::uint64_t nextTask_ = 1;                                 // guarded by mu_
  std::map<std::uint64_t, std::thread> tasks_;                 // guarded by mu_
  std::vector<std::uint64_t> finished_;                        // guarded by mu_
};

}  // namespace kivo::mesh

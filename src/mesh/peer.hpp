// The small interfaces through which the mesh meets replication and the device list.
//
//   Peer           a paired session as replication sees it (implemented by Session)
//   Events         what a session reports to its sink (implemented by Manager)
//   PeerObserver   the replication side's view of the same events (the replicator)
//   DeviceRegistry what the manager needs of the device table (the store)
//
// Thread-safety: implementations are called from several threads (see each operation).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/error.hpp"

namespace kivo::mesh {

// This node as its peers see it.
struct LocalProfile {
  std::string NodeID;
  std::string DeviceName;
  std::int64_t DeviceType = 0;
};

// Which queue position a frame takes in Send: control frames (pairing, metadata,
// acknowledgements) may pass bulk frames (blob chunks) waiting for the channel to drain.
enum class Lane { Bulk, Control };

class Peer {
 public:
  virtual ~Peer() = default;
  // The peer's node id.
  virtual const std::string& NodeID() const = 0;
  // The pair key for frame integrity: the 32 ASCII characters of the pairing secret,
  // trimmed and lower-cased (not hex-decoded).
  virtual std::string Secret() const = 0;
  // Sends one binary message with flow control; may block while the peer drains its
  // channel. Fails with "handshake not complete", "data channel not open" or, above
  // 65536 bytes, before anything reaches the channel. Any thread but the WebRTC stack's.
  virtual Status Send(std::span<const std::uint8_t> frame, Lane lane = Lane::Bulk) = 0;
};

class Events {
 public:
  virtual ~Events() = default;
  // The session's pairing handshake has completed (on the session's task).
  virtual void OnConnected(const std::shared_ptr<Peer>& peer) = 0;
  // The session has ended after OnConnected, or was disconnected by request; at most
  // once per session.
  virtual void OnDisconnected(const std::string& remoteNodeID) = 0;
  // A message after the handshake, one at a time per peer and in order, on the
  // session's task (never on the WebRTC stack's thread).
  virtual void OnFrame(const std::string& remoteNodeID, std::span<const std::uint8_t> frame) = 0;
  // The peer has started a new session while `session` still stood for it (a restart
  // of its node, say): its new peer connection offered (offerSdp), or, when offerSdp is
  // empty, its new answering side asked for an offer. `session` has already ended and
  // reported OnDisconnected; the sink may start a successor at once, which answers
  // offerSdp. Runs on the signaling link's reading thread.
  virtual void OnPeerRestarted(const std::string& remoteNodeID, const std::string& offerSdp, const Peer* session) {
    (void)remoteNodeID, (void)offerSdp, (void)session;
  }
};

class PeerObserver {
 public:
  virtual ~PeerObserver() = default;
  virtual void OnPeerConnected(const std::shared_ptr<Peer>& peer) = 0;
  virtual void OnPeerDisconnected(const std::string& remoteNodeID) = 0;
  virtual void OnPeerFrame(const std::string& remoteNodeID, std::span<const std::uint8_t> frame) = 0;
};

class DeviceRegistry {
 public:
  virtual ~DeviceRegistry() = default;
  // Marks every device row with that remote node id "online" or "offline".
  virtual Status SetDeviceOnline(const std::string& remoteNodeID, bool online) = 0;
  // Creates a device row for that remote node id unless one exists.
  virtual Status UpsertMeshDevice(const std::string& remoteNodeID, const std::string& name,
                                  std::int64_t deviceType) = 0;
};

}  // namespace kivo::mesh

// Link: what peer sessions and the session manager need of the signaling connection.
// The Hub implements it; session tests replace it with an in-memory relay.
//
// Thread-safety: every operation may be called from any thread. Handlers run on the
// link's reading thread with no lock of the link held; they must return promptly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "signaling/envelope.hpp"

namespace kivo::signaling {

using PeerAnnounceHandler =
    std::function<void(const std::string& nodeID, const std::string& deviceName, std::int64_t deviceType)>;
using EnvelopeHandler = std::function<void(const Envelope&)>;

class Link {
 public:
  virtual ~Link() = default;
  virtual void SetPeerAnnounceHandler(PeerAnnounceHandler fn) = 0;
  // Routes envelopes from remoteNodeID (trimmed) to handler, replacing an earlier one.
  // The returned function removes this binding only: when a later Bind for the same
  // peer has replaced it, that later binding stays.
  virtual std::function<void()> Bind(std::string_view remoteNodeID, EnvelopeHandler handler) = 0;
  // Sends one envelope now, with from_node_id set to this node; does not queue.
  virtual Status Send(Envelope env) = 0;
  // Success once a connection is live; the token's error if it ends first.
  virtual Status WaitConnected(const CancelToken& token) = 0;
  // Announces this node now, outside the periodic rhythm: a peer that just announced
  // itself learns of us at once instead of at our next tick.
  virtual void AnnounceNow() {}
};

}  // namespace kivo::signaling

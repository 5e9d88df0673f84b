// Hub: the node's one WebSocket link to the upstream signaling server.
//
// The Hub dials the server, redials forever with a growing delay (1, 2, 4, 8, 16, 16 …
// s), answers server pings, drops a connection on which nothing arrives for 90 s,
// announces this node every 5 s, and hands each incoming envelope either to the
// announce handler or to the handler a peer session bound for the sending node.
// The token travels only in the WebSocket URL and never appears in logs.
//
// Thread-safety: every public operation may be called from any thread. Handlers run
// on the Hub's supervisor thread with no Hub lock held, so they may call Send, Bind or
// an unbind function, and must return promptly (they delay every later envelope).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/url/url.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "signaling/envelope.hpp"

namespace kivo::signaling {

inline const ErrorKind errNotConnected{"signaling not connected"};

// The Hub's timings; tests shorten them.
struct Timing {
  std::chrono::milliseconds readTimeout{90'000};
  std::chrono::milliseconds announceInterval{5'000};
  std::chrono::milliseconds maxReconnectDelay{15'000};
  std::chrono::milliseconds firstReconnectDelay{1'000};
  std::chrono::milliseconds dialTimeout{30'000};
  std::chrono::milliseconds pongWriteTimeout{10'000};
  std::chrono::milliseconds waitConnectedPoll{50};
};

// The wait after the given one: doubled while below max, so 1, 2, 4, 8, 16, 16 … s.
std::chrono::milliseconds nextReconnectDelay(std::chrono::milliseconds delay, std::chrono::milliseconds max);

using PeerAnnounceHandler = std::function<void(const std::string& nodeID, const std::string& deviceName, std::int64_t deviceType)>;
using EnvelopeHandler = std::function<void(const Envelope&)>;

// Extra settings for the TLS client; the default trusts the system store only.
struct TLSOptions {
  std::string caFile;  // when set, trust this PEM file instead of the system store
};

class WSConn;

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // Builds a Hub; nothing runs until Start.
  static std::shared_ptr<Hub> Create(const boost::urls::url& base, std::string_view token, std::string_view localNodeID,
                                     std::string deviceName, std::int64_t deviceType, Timing timing = {},
                                     TLSOptions tls = {});
  ~Hub();

  // Starts the supervisor (dial, read loop, dispatch) and the announce loop; both end
  // when parent is cancelled. Call once.
  void Start(CancelToken parent);

  void SetPeerAnnounceHandler(PeerAnnounceHandler fn);
  // Routes envelopes from remoteNodeID (trimmed) to handler, replacing an earlier one.
  // The returned function removes the entry for that id, whichever handler it holds.
  std::function<void()> Bind(std::string_view remoteNodeID, EnvelopeHandler handler);
  // Sends one envelope now, with from_node_id set to this node; does not queue.
  Status Send(Envelope env);
  // Success once a connection is live; the token's error if it ends first.
  Status WaitConnected(const CancelToken& token);

  // Delivers one received envelope by the dispatch rules (runs on the reading thread).
  void dispatch(const Envelope& env);

  // Blocks until the supervisor has ended or timeout passes; true when it has ended.
  // The node never waits; tests do, so no thread outlives them.
  bool WaitStopped(std::chrono::milliseconds timeout);

  const std::string& logURL() const { return logURL_; }
  const std::string& localNodeID() const { return localNodeID_; }

 private:
  Hub() = default;
  void run(CancelToken token);
  Status runConn(const CancelToken& token);
  void announceLoop(CancelToken token);
  void announce();
  void closeConn();

  std::string wsURL_;  // includes the token: never logged
  std::string logURL_;
  std::string localNodeID_;
  Timing timing_;
  TLSOptions tls_;

  std::mutex mu_;
  std::shared_ptr<WSConn> conn_;                  // guarded by mu_
  std::optional<CancelToken> readCancel_;         // guarded by mu_
  std::map<std::string, std::shared_ptr<EnvelopeHandler>, std::less<>> routes_;  // guarded by mu_
  PeerAnnounceHandler peerAnnounce_;              // guarded by mu_
  std::string deviceName_;                        // guarded by mu_
  std::int64_t deviceType_ = 0;                   // guarded by mu_

  std::mutex writeMu_;  // serialises writes on the connection; never held with mu_

  std::atomic<bool> started_{false};
  CancelToken stopped_ = CancelToken::make();  // cancelled when the supervisor has ended
};

// Builds the process's Hub, publishes it as SharedHub and starts it.
void InitSharedHub(CancelToken parent, const boost::urls::url& base, std::string_view token,
                   std::string_view localNodeID, std::string deviceName, std::int64_t deviceType);
// The process's Hub, or null before InitSharedHub.
std::shared_ptr<Hub> SharedHub();

}  // namespace kivo::signaling

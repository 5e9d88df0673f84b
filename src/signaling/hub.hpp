// Hub: the node's one WebSocket link to the upstream signaling server.
//
// The Hub dials the server, redials forever with a growing delay (1, 2, 4, 8, 16, 16 …
// s), answers server pings, drops a connection on which nothing arrives for 90 s,
// announces this node every 5 s, and hands each incoming envelope either to the
// announce handler or to the handler a peer session bound for the sending node.
// The token travels only in the WebSocket URL and never appears in logs.
//
// The Hub owns its two threads (the supervisor: dial, read loop, dispatch; and the
// announce loop): Stop(), or the destructor, ends and joins them.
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
#include <thread>

#include <boost/url/url.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "signaling/envelope.hpp"
#include "signaling/link.hpp"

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

// Extra settings for the TLS client; the default trusts the system store only.
struct TLSOptions {
  std::string caFile;  // when set, trust this PEM file instead of the system store
};

class WSConn;

class Hub final : public Link, public std::enable_shared_from_this<Hub> {
 public:
  // Builds a Hub; nothing runs until Start.
  static std::shared_ptr<Hub> Create(const boost::urls::url& base, std::string_view token, std::string_view localNodeID,
                                     std::string deviceName, std::int64_t deviceType, Timing timing = {},
                                     TLSOptions tls = {});
  // Stops and joins the threads.
  ~Hub() override;

  // Starts the supervisor (dial, read loop, dispatch) and the announce loop; both end
  // when parent is cancelled or at Stop. Call once.
  void Start(CancelToken parent);
  // Ends the link and joins its threads; idempotent. Not from a handler.
  void Stop();

  void SetPeerAnnounceHandler(PeerAnnounceHandler fn) override;
  std::function<void()> Bind(std::string_view remoteNodeID, EnvelopeHandler handler) override;
  Status Send(Envelope env) override;
  Status WaitConnected(const CancelToken& token) override;
  void AnnounceNow() override { announce(); }

  // Delivers one received envelope by the dispatch rules (runs on the reading thread).
  void dispatch(const Envelope& env);

  // Blocks until the supervisor has ended or timeout passes; true when it has ended and
  // been joined. Not from a handler.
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
  std::optional<CancelToken> runToken_;        // set once by Start, before the thread
  CancelToken stopped_ = CancelToken::make();  // cancelled when the supervisor has ended
  std::mutex stopMu_;                          // serialises Stop
  std::thread supervisor_;                     // guarded by stopMu_ after Start
};

}  // namespace kivo::signaling

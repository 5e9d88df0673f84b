// Session: this node's link to one peer — one WebRTC peer connection carrying one data
// channel, negotiated through the signaling link, then authenticated by the pairing
// handshake. Once paired it is the Peer through which replication sends its frames,
// and it hands every received message to its Events sink.
//
// The node with the smaller id offers: it creates the data channel "kivo", sends the
// SDP offer and repeats it every 3 s until the connection is up. The other answers each
// offer (a repeated offer again with the same answer, in case the first was lost) and
// accepts the channel. A session is used once; a later attempt builds a new one.
//
// A peer that starts over (its node restarted within seconds, before this side noticed
// the old connection die) must not be held up by the session that stands for its old
// connection: an offer with other ICE credentials or another certificate than the one
// answered, or an answerer's request for an offer (an "answer" without SDP, which a new
// answering session sends once its route is bound) reaching a session that already has
// a remote description, ends this session at once and tells the sink, which starts the
// successor. Candidates of another ICE ufrag than the remote description's are stale
// and dropped.
//
// Threads:
//  - Connect runs the whole session on the caller's task (the manager's per-session
//    thread). After pairing that task is the peer's worker: it delivers OnFrame, one
//    message at a time and in order.
//  - The WebRTC stack's callbacks only record and enqueue: received messages go to a
//    queue bounded in bytes (an overflow ends the session with a WARN); handshake
//    messages take a queue of their own (8 at most), so bulk frames never starve them.
//    Messages that arrive before pairing completes are held and delivered after
//    OnConnected, in order.
//  - handleSignal runs on the signaling link's reading thread.
//  - Send runs on the caller's thread; the buffered-amount check and the send happen
//    under one send lock, so concurrent senders never overshoot the high-water mark.
//  mu_ is never held while calling the WebRTC stack, the link or the event sink.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "mesh/pairing.hpp"
#include "mesh/peer.hpp"
#include "mesh/rtc/rtc.hpp"
#include "mesh/sdp_identity.hpp"
#include "signaling/link.hpp"

namespace kivo::mesh {

inline constexpr std::uint64_t maxBufferedAmount = 4 * 1024 * 1024;
inline constexpr std::uint64_t bufferedAmountLowThreshold = 1024 * 1024;
// Control frames may still be queued this far beyond maxBufferedAmount.
inline constexpr std::uint64_t controlHeadroom = 1024 * 1024;
inline constexpr std::size_t maxQueuedHandshakeMessages = 8;

struct SessionTimings {
  std::chrono::milliseconds signalingWait{15'000};
  std::chrono::milliseconds connectLimit{50'000};
  std::chrono::milliseconds dataChannelWait{15'000};
  std::chrono::milliseconds pairingLimit{60'000};
  std::chrono::milliseconds offerRepeat{3'000};
  std::chrono::milliseconds sendWait{1'000};
  // Received messages not yet handled by the worker; beyond this the peer is flooding
  // (or this node stalls) and the session ends.
  std::size_t inboundLimit = 32 * 1024 * 1024;
};

struct ConnectParams {
  std::string RemoteNodeID;
  std::string Role;  // "offer" or "answer"
  LocalProfile Local;
  std::string StorageSecret;
  std::string PairSecret;
  Events* Sink = nullptr;  // outlives the session
  // Answerer only: an offer the peer's new connection sent to the session this one
  // succeeds; answered as soon as the route is bound.
  std::string InitialOffer;
};

class Session final : public Peer, public std::enable_shared_from_this<Session> {
 public:
  struct StatusView {
    std::string state;      // "idle", "connecting", "connected", "failed", "disconnected"
    std::string handshake;  // "pending", "done", "failed"
    std::string errMsg;
  };

  // The session's token is a child of parent from the start, so a Disconnect before
  // Connect ends the session for good.
  static std::shared_ptr<Session> Create(ConnectParams params, std::shared_ptr<signaling::Link> link,
                                         std::shared_ptr<rtc::Factory> factory, const CancelToken& parent,
                                         SessionTimings timings = {});
  ~Session() override;

  // Runs the session until it ends; the error that ended it (a paired session ends
  // with the token's cancellation). "already connecting or connected" when running.
  kivo::Status Connect();
  // Ends the session by request; reports OnDisconnected (once) even before pairing.
  void Disconnect();
  StatusView Status() const;

  const std::string& NodeID() const override { return params_.RemoteNodeID; }
  std::string Secret() const override;
  kivo::Status Send(std::span<const std::uint8_t> frame, Lane lane = Lane::Bulk) override;

  // Takes one envelope from the peer (the signaling link's reading thread).
  void handleSignal(const signaling::Envelope& env);

 private:
  Session(ConnectParams params, std::shared_ptr<signaling::Link> link, std::shared_ptr<rtc::Factory> factory,
          CancelToken token, SessionTimings timings);

  kivo::Status run();
  kivo::Status createPeerConnection();
  kivo::Status negotiate(std::chrono::steady_clock::time_point deadline);
  kivo::Status waitDataChannel();
  kivo::Status pair();
  kivo::Status serveFrames();

  void attachDataChannel(const std::shared_ptr<rtc::DataChannel>& dc);
  void onMessage(std::span<const std::uint8_t> data);
  void onPeerState(rtc::PeerState s);
  void applyOffer(const std::string& sdp);
  void applyAnswer(const std::string& sdp);
  void requestOffer();
  void peerRestarted(const std::string& offerSdp);
  void addRemoteCandidates();
  void flushLocalCandidates();
  kivo::Status sendSignal(std::string type, std::string sdp);
  kivo::Status sendRaw(std::span<const std::uint8_t> data, Lane lane);

  // Waits on cv_ until pred holds (true), the token ends or until passes (false).
  bool waitFor(std::unique_lock<std::mutex>& lk, std::chrono::steady_clock::time_point until,
               const std::function<bool()>& pred);
  kivo::Status tokenError() const;
  void signalSessionEnd();
  void setFailed(const Error& err);
  void fireDisconnected();

  const ConnectParams params_;
  const std::shared_ptr<signaling::Link> link_;
  const std::shared_ptr<rtc::Factory> factory_;
  const CancelToken token_;
  const SessionTimings t_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // with mu_: any change a waiting step looks at
  std::string state_ = "idle";         // guarded by mu_
  std::string handshake_ = "pending";  // guarded by mu_
  std::string errMsg_;                 // guarded by mu_
  std::shared_ptr<rtc::PeerConnection> pc_;  // guarded by mu_
  std::shared_ptr<rtc::DataChannel> dc_;     // guarded by mu_
  bool dcOpen_ = false;                      // guarded by mu_
  bool pcConnected_ = false;                 // guarded by mu_
  bool paired_ = false;                      // guarded by mu_: messages go to frames_
  bool disconnectedNotified_ = false;        // guarded by mu_
  std::deque<PairMsg> handshakeIn_;              // guarded by mu_
  std::deque<std::vector<std::uint8_t>> frames_; // guarded by mu_
  std::size_t framesBytes_ = 0;                  // guarded by mu_
  bool inboundOverflowed_ = false;               // guarded by mu_
  std::vector<rtc::Candidate> localCandidates_;  // guarded by mu_: not yet sent
  std::vector<rtc::Candidate> remoteCandidates_; // guarded by mu_: before the remote description
  SdpIdentity remoteIdentity_;                   // guarded by mu_: of the remote description set
  bool restarted_ = false;                       // guarded by mu_: the peer has started over

  std::mutex negotiateMu_;  // applies one offer or answer at a time; taken before mu_
  std::mutex sendMu_;  // one sender at a time checks the buffered amount and sends
  std::mutex lowMu_;
  std::condition_variable lowCv_;
  bool bufLow_ = false;  // guarded by lowMu_
};

}  // namespace kivo::mesh

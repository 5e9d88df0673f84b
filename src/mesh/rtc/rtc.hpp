// rtc: the node's small interface over a WebRTC stack.
//
// A peer connection carries exactly one ordered, reliable data channel; nothing else of
// WebRTC is used (no media). Sessions, pairing and the manager see only this interface,
// so they run over the in-memory fake in unit tests (rtc/fake.hpp) and over the native
// stack (rtc/native.hpp) in the node.
//
// Threads: every callback of a PeerConnection or a DataChannel runs on the stack's own
// callback thread, one at a time, and must return promptly (only enqueue): never block,
// never call back into the stack from it, never take a lock that is held across a call
// into the stack. All other operations may be called from any thread except that
// callback thread; they may block briefly (a hop onto the stack's threads). The getters,
// setCallbacks, setBufferedAmountLowThreshold and close() also work on the callback
// thread (close() there finishes right after the running callback returns).
//
// Lifetime: a Factory outlives every PeerConnection it made; destroying it closes those
// still open and stops its threads. close() on a peer connection detaches its callbacks,
// closes its data channels and the connection; after close() no callback of it or of
// its channels runs any more. Dropping the last reference to a PeerConnection closes it.
// Channels of a closed peer connection stay valid objects but are closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kivo::mesh::rtc {

// The largest message a channel carries. Both ends advertise it in their SDP, and
// DataChannel::send refuses anything larger before it reaches the stack (a larger send
// would silently kill the channel with the native stack).
inline constexpr std::size_t maxMessageSize = 65536;

// The most a channel buffers for sending. The native stack closes a channel whose
// send queue would grow beyond 16 MiB, so DataChannel::send refuses to queue more.
inline constexpr std::uint64_t maxBufferedAmount = 16 * 1024 * 1024;

inline const ErrorKind ErrMessageTooLarge{"rtc: message larger than 65536 bytes"};
inline const ErrorKind ErrChannelClosed{"rtc: data channel not open"};
inline const ErrorKind ErrSendBufferFull{"rtc: send buffer full"};
// An operation that must not run on the callback thread (it would wait for that very
// thread, or re-enter the stack from inside one of its callbacks) was called there.
inline const ErrorKind ErrCallbackThread{"rtc: called on the stack's callback thread"};

// W3C RTCPeerConnectionState.
enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
// The W3C name: "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view peerStateName(PeerState s);

// W3C RTCDataChannelState.
enum class ChannelState { Connecting, Open, Closing, Closed };

// An SDP description; type is "offer" or "answer".
struct Description {
  std::string type;
  std::string sdp;
};

// A trickled ICE candidate in the RTCIceCandidateInit form.
struct Candidate {
  std::string candidate;
  std::string sdpMid;
  int sdpMLineIndex = 0;
  std::string usernameFragment;
};

class DataChannel {
 public:
  struct Callbacks {
    std::function<void()> onOpen;
    std::function<void()> onClose;
    // One message, binary or text; the bytes are only valid during the call.
    std::function<void(std::span<const std::uint8_t>)> onMessage;
    // The buffered amount fell to the low threshold.
    std::function<void()> onBufferedAmountLow;
  };

  virtual ~DataChannel() = default;

  // Installs the callbacks, replacing earlier ones. Events that happened before the
  // first installation (open, messages, close; not buffered-amount-low) are delivered
  // to it, in order, on the callback thread after setCallbacks returns; nothing that
  // happens later overtakes them. Never delivers synchronously from inside the call.
  virtual void setCallbacks(Callbacks cbs) = 0;
  virtual std::string label() const = 0;
  virtual ChannelState state() const = 0;
  virtual std::uint64_t bufferedAmount() const = 0;
  virtual void setBufferedAmountLowThreshold(std::uint64_t bytes) = 0;
  // Queues one binary message. ErrMessageTooLarge above maxMessageSize (the channel
  // stays open), ErrChannelClosed when the channel is not open, ErrSendBufferFull when
  // bufferedAmount() would pass maxBufferedAmount, ErrCallbackThread on the callback
  // thread (post the send to a thread of your own).
  virtual Status send(std::span<const std::uint8_t> data) = 0;
  // Closes the channel (the peer's end closes too). After close() returns no callback
  // of this channel runs. Dropping the last reference to a channel closes it.
  virtual void close() = 0;
};

class PeerConnection {
 public:
  struct Callbacks {
    std::function<void(PeerState)> onStateChange;
    // A gathered local candidate (not the end-of-candidates indication).
    std::function<void(const Candidate&)> onLocalCandidate;
    // A data channel opened by the peer.
    std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;
  };

  virtual ~PeerConnection() = default;

  // Creates the (ordered, reliable, in-band negotiated) data channel with this label.
  virtual Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label) = 0;
  // Create an offer or an answer and set it as the local description. These and the
  // other operations returning a Status or Result fail with ErrCallbackThread when
  // called on the callback thread.
  virtual Result<Description> createOffer() = 0;
  virtual Result<Description> createAnswer() = 0;
  virtual Status setRemoteDescription(const Description& d) = 0;
  virtual Status addRemoteCandidate(const Candidate& c) = 0;
  // The current local description (with the candidates gathered so far), if any.
  virtual std::optional<Description> localDescription() const = 0;
  virtual bool hasRemoteDescription() const = 0;
  // True when the signaling state is "stable".
  virtual bool signalingStable() const = 0;
  virtual PeerState state() const = 0;
  // The SHA-256 fingerprint of this end's DTLS certificate and of the peer's, as they
  // appear in the local and remote SDP ("AB:CD:..."); empty when not known yet.
  virtual std::string localFingerprint() const = 0;
  virtual std::string remoteFingerprint() const = 0;
  // Why the connection failed or ended (e.g. the peer's DTLS certificate did not match
  // its fingerprint), when the backend knows; empty otherwise.
  virtual std::string failureReason() const { return {}; }
  virtual void close() = 0;
};

struct Options {
  // "host:port" of a STUN server; empty means none.
  std::string stunServer;
  // Gather loopback candidates only (tests, benchmarks, single-machine demos).
  bool loopbackOnly = false;
};

class Factory {
 public:
  virtual ~Factory() = default;
  virtual Result<std::shared_ptr<PeerConnection>> createPeerConnection(PeerConnection::Callbacks cbs) = 0;
};

}  // namespace kivo::mesh::rtc

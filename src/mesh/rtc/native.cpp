/*
 * Implements the rtc interfaces on top of the WebRTC stack. The objects handed to callers are thin
 * handles over shared cores, and the cores are the observers that the stack calls on the signaling
 * thread. Operations such as createOffer start an asynchronous stack call and wait on a future
 * that the signaling thread fulfils, so they are refused on that thread. Remote candidates wait in
 * the peer core until a remote description is accepted, then are replayed. Closing runs from
 * factory to peer cores to channel cores through weak references. A factory needs a successful
 * start() before it can make peer connections.
 */
#include "mesh/rtc/native.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "api/create_peerconnection_factory.h"
#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "logging/log.hpp"
#include "mesh/rtc/channel_events.hpp"
#include "mesh/rtc/native_network.hpp"
#include "mesh/rtc/sdp.hpp"
#include "p2p/base/basic_packet_socket_factory.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"

namespace kivo::mesh::rtc {
namespace {

using namespace std::chrono_literals;

// How long an operation waits for the stack to answer it (create an offer, set a
// description). Far above what loopback or a LAN needs; it only bounds a wedged stack.
constexpr auto stackAnswerTimeout = 15s;

// The stack's own log goes to ours at debug level (warnings and errors only: its info
// level writes several lines per packet).
class LogBridge final : public ::rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override {
    // Trimmed as a view, so nothing is copied: "text\r\n" is logged as "text". The empty check
    // ends the loop for a message made only of line ends.
    std::string_view m = message;
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.remove_suffix(1);
    logging::debug("webrtc", {{"msg", m}});
  }
};

// Called for each new factory. Concurrent first callers block in call_once until the setup is
// done, so none goes on with SSL uninitialised.
void initStackOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::rtc::LogMessage::LogToDebug(::rtc::LS_NONE);
    ::rtc::LogMessage::SetLogToStderr(false);
    // Static because the stack keeps the raw pointer after this lambda has returned.
    static LogBridge bridge;
    ::rtc::LogMessage::AddLogToStream(&bridge, ::rtc::LS_WARNING);
    // Never cleaned up: several factories may live and die in one process, and the
    // stack's SSL state is process-wide.
    ::rtc::InitializeSSL();
  });
}

// Blocks the calling thread until the stack's observer fulfils the promise. It must not run on the
// signaling thread, which has to be free to deliver that answer.
template <typename T>
Result<T> awaitStack(std::future<Result<T>>& f, std::string_view what) {
  if (f.wait_for(stackAnswerTimeout) != std::future_status::ready) {
    // A timeout does not cancel the operation. The stack still references the observer that owns
    // the promise, so a late answer is stored there and nobody reads it.
    return fail("rtc: " + std::string(what) + ": no answer from the WebRTC stack");
  }
  return f.get();
}

// ---------------------------------------------------------------------------------
// Data channel

// The shared state of one channel. The observer lives here, so it outlives every
// callback the stack may still run (it is unregistered before the channel is released).
class ChannelCore final : public webrtc::DataChannelObserver,
                          public std::enable_shared_from_this<ChannelCore> {
 public:
  // label_ is read through dc_, not through the moved-from parameter, which works because dc_ is
  // declared first. dc must not be null; adopt() checks that.
  ChannelCore(::rtc::Thread* signaling, ::rtc::scoped_refptr<webrtc::DataChannelInterface> dc)
      : signaling_(signaling), dc_(std::move(dc)), label_(dc_->label()) {}

  // A channel announced by the peer arrives here on the signaling thread, so its present state can
  // be reported directly. One created locally arrives on another thread, where calling
  // OnStateChange() would break the rule that observer methods run on the signaling thread; it
  // relies on the observer alone.
  void start() {
    dc_->RegisterObserver(this);
    // A channel the peer opened may be open already when the stack hands it over.
    if (signaling_->IsCurrent()) OnStateChange();
  }

  // webrtc::DataChannelObserver: on the signaling thread.
  void OnStateChange() override {
    // A local reference, because close() may empty dc_ from another thread at any moment. Null
    // means the channel was closed here, and the late event is dropped.
    auto dc = channel();
    if (!dc) return;
    switch (dc->state()) {
      case webrtc::DataChannelInterface::kOpen:
        events_.open();
        break;
      case webrtc::DataChannelInterface::kClosed:
        events_.closed();
        break;
      // Connecting and closing are visible through state() but raise no event.
      default:
        break;
    }
  }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    // The span points into the stack's buffer and is valid only during this call.
    events_.message(std::span<const std::uint8_t>(buffer.data.cdata(), buffer.data.size()));
  }
  // `sent` is what just left the buffer, so the earlier amount is now + sent. With a threshold of
  // 1000, sent 500 and now 800, the amount fell from 1300 to 800 and the event fires; a further
  // 300 sent takes it from 800 to 500, which crosses nothing. With threshold 0 it fires when the
  // buffer becomes empty.
  void OnBufferedAmountChange(uint64_t sent) override {
    auto dc = channel();
    if (!dc) return;
    const std::uint64_t now = dc->buffered_amount();
    const std::uint64_t before = now + sent;
    const std::uint64_t threshold = lowThreshold_.load();
    if (before > threshold && now <= threshold) events_.bufferedAmountLow();
  }

  void setCallbacks(DataChannel::Callbacks cbs) {
    if (!events_.install(std::move(cbs))) return;
    // The flush is posted so that it runs on the signaling thread and not inside setCallbacks().
    // The weak pointer keeps a waiting task from prolonging the channel's life; if the core is
    // gone by then, the task does nothing.
    signaling_->PostTask([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->events_.flush();
    });
  }

  // Reports Closed as soon as close() has taken the reference, even if the stack is still shutting
  // the channel down.
  ChannelState state() const {
    auto dc = channel();
    if (!dc) return ChannelState::Closed;
    switch (dc->state()) {
      case webrtc::DataChannelInterface::kConnecting:
        return ChannelState::Connecting;
      case webrtc::DataChannelInterface::kOpen:
        return ChannelState::Open;
      case webrtc::DataChannelInterface::kClosing:
        return ChannelState::Closing;
      case webrtc::DataChannelInterface::kClosed:
        return ChannelState::Closed;
    }
    return ChannelState::Closed;
  }

  std::uint64_t bufferedAmount() const {
    auto dc = channel();
    return dc ? dc->buffered_amount() : 0;
  }

  // Atomic because the signaling thread reads it in OnBufferedAmountChange(). Storing a value
  // fires nothing by itself: raising the threshold above the present amount is not a crossing.
  void setLowThreshold(std::uint64_t bytes) { lowThreshold_.store(bytes); }

  Status send(std::span<const std::uint8_t> data) {
    if (data.size() > maxMessageSize) return fail(ErrMessageTooLarge);
    // Checked before taking sendMu_, so the signaling thread never waits behind a sender that may
    // itself be waiting for that thread.
    if (signaling_->IsCurrent()) return fail(ErrCallbackThread);
    // One sender at a time, so the buffered-amount check below holds for the send.
    std::lock_guard sendLock(sendMu_);
    auto dc = channel();
    if (!dc || dc->state() != webrtc::DataChannelInterface::kOpen) return fail(ErrChannelClosed);
    // The limit is inclusive: a message that brings the total exactly to maxBufferedAmount is
    // accepted. A refused message is not queued at all, so the caller can retry it once the buffer
    // has fallen.
    if (dc->buffered_amount() + data.size() > maxBufferedAmount) return fail(ErrSendBufferFull);
    // CopyOnWriteBuffer copies the bytes, so the caller may reuse its memory as soon as send()
    // returns.
    webrtc::DataBuffer buf(::rtc::CopyOnWriteBuffer(data.data(), data.size()), /*binary=*/true);
    // The stack's return value is not trusted alone (it answers true for a send that
    // closed the channel); the state check after it catches that case.
    if (!dc->Send(buf) || dc->state() != webrtc::DataChannelInterface::kOpen) return fail(ErrChannelClosed);
    return {};
  }

  // Any thread. After it returns no callback of this channel runs (unregistering hops
  // onto the signaling thread, so a running callback has finished), except when called
  // from inside one, which then is the last.
  void close() {
    // Runs on every call, while the stack part below runs only for the first caller, who finds dc_
    // still set.
    events_.silence();
    ::rtc::scoped_refptr<webrtc::DataChannelInterface> dc;
    {
      std::lock_guard lock(mu_);
      // Moved out under the lock but used after it is released. UnregisterObserver() waits for the
      // signaling thread, where a running callback may want mu_ in channel(); holding it here
      // would deadlock.
      dc = std::move(dc_);
    }
    if (!dc) return;
    // Unregistering before Close() means that closing from this side does not come back as a
    // closed() event.
    dc->UnregisterObserver();
    dc->Close();
  }

  const std::string& label() const { return label_; }

 private:
  ::rtc::scoped_refptr<webrtc::DataChannelInterface> channel() const {
    // The returned copy keeps the stack's channel alive while the caller uses it, even if another
    // thread closes this core meanwhile.
    std::lock_guard lock(mu_);
    return dc_;
  }

  ::rtc::Thread* const signaling_;
  mutable std::mutex mu_;
  ::rtc::scoped_refptr<webrtc::DataChannelInterface> dc_;  // guarded by mu_; null once closed
  const std::string label_;
  // Separate from mu_, so that a slow send does not block the callbacks and getters that only need
  // dc_.
  std::mutex sendMu_;
  std::atomic<std::uint64_t> lowThreshold_{0};
  detail::ChannelEvents events_;
};

// The handle given to callers. It holds the lasting strong reference to the core, since the peer
// core keeps just a weak one.
class NativeDataChannel final : public DataChannel {
 public:
  explicit NativeDataChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}
  // Dropping the last reference to the handle closes the channel, so whoever receives one through
  // onDataChannel must keep it for as long as the channel is wanted.
  ~NativeDataChannel() override { core_->close(); }

  void setCallbacks(Callbacks cbs) override { core_->setCallbacks(std::move(cbs)); }
  std::string label() const override { return core_->label(); }
  ChannelState state() const override { return core_->state(); }
  std::uint64_t bufferedAmount() const override { return core_->bufferedAmount(); }
  void setBufferedAmountLowThreshold(std::uint64_t bytes) override { core_->setLowThreshold(bytes); }
  Status send(std::span<const std::uint8_t> data) override { return core_->send(data); }
  void close() override { core_->close(); }

 private:
  std::shared_ptr<ChannelCore> core_;
};

// ---------------------------------------------------------------------------------
// Observers of asynchronous operations (the stack keeps a reference until it answers).

class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  // A promise yields its future once and takes one value, so each operation makes a new observer.
  std::future<Result<std::string>> future() { return promise_.get_future(); }
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    // The stack passes ownership as a raw pointer. Only the text crosses to the waiting thread,
    // because createLocal() edits it as text and parses it again.
    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(desc);
    std::string sdp;
    owned->ToString(&sdp);
    promise_.set_value(std::move(sdp));
  }
  // The failure travels as a value through the same future, so the waiting thread sees an error
  // result and no exception.
  void OnFailure(webrtc::RTCError error) override {
    promise_.set_value(fail("rtc: creating a description: " + std::string(error.message())));
  }

 private:
  std::promise<Result<std::string>> promise_;
};

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  std::future<Status> future() { return promise_.get_future(); }
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    if (error.ok()) promise_.set_value({});
    else promise_.set_value(fail("rtc: setting the local description: " + std::string(error.message())));
  }

 private:
  std::promise<Status> promise_;
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  std::future<Status> future() { return promise_.get_future(); }
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    if (error.ok()) promise_.set_value({});
    else promise_.set_value(fail("rtc: setting the remote description: " + std::string(error.message())));
  }

 private:
  std::promise<Status> promise_;
};

PeerState peerState(webrtc::PeerConnectionInterface::PeerConnectionState s) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (s) {
    case S::kNew:
      return PeerState::New;
    case S::kConnecting:
      return PeerState::Connecting;
    case S::kConnected:
      return PeerState::Connected;
    case S::kDisconnected:
      return PeerState::Disconnected;
    case S::kFailed:
      return PeerState::Failed;
    case S::kClosed:
      return PeerState::Closed;
  }
  return PeerState::Closed;
}

// Null gives an empty string, which lets the fingerprint getters run before any description is
// set.
std::string descriptionText(const webrtc::SessionDescriptionInterface* d) {
  std::string sdp;
  if (d) d->ToString(&sdp);
  return sdp;
}

// ---------------------------------------------------------------------------------
// Peer connection

// The shared state of one peer connection; also its observer, so it outlives the
// stack's peer connection (which is released before it).
class PeerCore final : public webrtc::PeerConnectionObserver, public std::enable_shared_from_this<PeerCore> {
 public:
  // The callbacks sit in a shared immutable object, so a running callback can hold its own
  // reference while close() resets cbs_.
  PeerCore(::rtc::Thread* signaling, PeerConnection::Callbacks cbs)
      : signaling_(signaling), cbs_(std::make_shared<const PeerConnection::Callbacks>(std::move(cbs))) {}

  // Second half of construction: the stack needs the observer before it can create the connection,
  // so the core exists first and receives the connection afterwards.
  void attach(::rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc) {
    std::lock_guard lock(mu_);
    pc_ = std::move(pc);
  }

  // webrtc::PeerConnectionObserver: on the signaling thread.
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> dc) override {
    auto cbs = callbacks();
    // The channel is adopted even when no onDataChannel is set. Its handle then dies at the end of
    // this function, which closes the channel. After close(), adopt() returns null and nothing is
    // reported.
    auto ch = adopt(std::move(dc));
    if (cbs && cbs->onDataChannel && ch) cbs->onDataChannel(std::move(ch));
  }
  void OnRenegotiationNeeded() override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* c) override {
    auto cbs = callbacks();
    if (!cbs || !cbs->onLocalCandidate || !c) return;
    Candidate out;
    // A candidate that cannot be written as text is skipped, since the peer could not be told
    // about it.
    if (!c->ToString(&out.candidate)) return;
    out.sdpMid = c->sdp_mid();
    out.sdpMLineIndex = c->sdp_mline_index();
    out.usernameFragment = c->candidate().username();
    cbs->onLocalCandidate(out);
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState s) override {
    auto cbs = callbacks();
    if (cbs && cbs->onStateChange) cbs->onStateChange(peerState(s));
  }

  // Wraps a stack channel (ours or the peer's) and keeps a weak reference for close().
  std::shared_ptr<DataChannel> adopt(::rtc::scoped_refptr<webrtc::DataChannelInterface> dc) {
    if (!dc) return nullptr;
    auto core = std::make_shared<ChannelCore>(signaling_, std::move(dc));
    {
      // The closed check and the insertion share one lock, so a concurrent close() either finds
      // this channel in the list or has already set closed_.
      std::lock_guard lock(mu_);
      if (closed_) {
        core->close();
        return nullptr;
      }
      channels_.push_back(core);
    }
    core->start();
    return std::make_shared<NativeDataChannel>(core);
  }

  ::rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc() const {
    std::lock_guard lock(mu_);
    return pc_;
  }

  Status takeRemoteDescription() {
    std::vector<Candidate> queued;
    {
      // Setting the flag and taking the queue under one lock means no candidate is lost:
      // queueCandidate() either adds it before the swap, or sees haveRemote_ and leaves it to be
      // applied directly.
      std::lock_guard lock(mu_);
      haveRemote_ = true;
      queued.swap(pendingCandidates_);
    }
    // Applied without mu_, because the stack may need the signaling thread, whose callbacks take
    // that lock. A refused candidate is only logged: the description itself was accepted and other
    // candidates may still connect.
    for (const auto& c : queued) {
      if (auto st = applyCandidate(c); !st) {
        logging::debug("rtc: queued candidate refused", {{"err", st.error()}});
      }
    }
    return {};
  }

  // Queues the candidate until the remote description is there; true when queued.
  bool queueCandidate(const Candidate& c) {
    std::lock_guard lock(mu_);
    // The stack refuses candidates while it has no remote description, hence the queue. False
    // tells the caller to apply the candidate itself.
    if (haveRemote_) return false;
    pendingCandidates_.push_back(c);
    return true;
  }

  Status applyCandidate(const Candidate& c) {
    auto pc = this->pc();
    if (!pc) return fail(ErrChannelClosed);
    webrtc::SdpParseError err;
    std::unique_ptr<webrtc::IceCandidateInterface> cand(
        webrtc::CreateIceCandidate(c.sdpMid, c.sdpMLineIndex, c.candidate, &err));
    if (!cand) return fail("rtc: bad candidate: " + err.description);
    // AddIceCandidate() does not take ownership; cand frees the object on return.
    if (!pc->AddIceCandidate(cand.get())) return fail("rtc: candidate refused by the stack");
    return {};
  }

  // Any thread; from the signaling thread the stack part runs after the current callback.
  void close() {
    ::rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
    std::vector<std::weak_ptr<ChannelCore>> channels;
    {
      std::lock_guard lock(mu_);
      // Makes close() idempotent: an explicit close, the handle's destructor and the factory's
      // destructor may all reach it.
      if (closed_) return;
      closed_ = true;
      // Callbacks that start from here on find null and do nothing. One that already took its copy
      // may still finish.
      cbs_.reset();
      pc = std::move(pc_);
      channels.swap(channels_);
    }
    // Channels go first, so their observers are unregistered while the connection still exists.
    // Weak references skip the channels whose handles are already gone.
    auto teardown = [pc = std::move(pc), channels = std::move(channels)]() mutable {
      for (auto& w : channels) {
        if (auto ch = w.lock()) ch->close();
      }
      if (pc) pc->Close();
      // Releases the stack's connection explicitly while this core, its observer, is still alive,
      // rather than leaving it to the destruction of the captures.
      pc = nullptr;
    };
    if (signaling_->IsCurrent()) {
      // The observer (this) must outlive the stack's connection: the task keeps it.
      signaling_->PostTask([self = shared_from_this(), teardown = std::move(teardown)]() mutable { teardown(); });
    } else {
      // On other threads the caller keeps the core alive, and the stack's connection has been
      // closed by the time close() returns.
      teardown();
    }
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // Returns a reference taken under the lock, so the callback functions stay valid while they run,
  // even if close() resets cbs_ at the same time.
  std::shared_ptr<const PeerConnection::Callbacks> callbacks() const {
    std::lock_guard lock(mu_);
    return cbs_;
  }

  ::rtc::Thread* const signaling_;
  mutable std::mutex mu_;
  std::shared_ptr<const PeerConnection::Callbacks> cbs_;        // guarded by mu_; null once closed
  ::rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;    // guarded by mu_
  // Weak, so the peer does not keep a channel alive after its handle has been dropped.
  std::vector<std::weak_ptr<ChannelCore>> channels_;            // guarded by mu_
  std::vector<Candidate> pendingCandidates_;                    // guarded by mu_
  // Set once the first remote description is accepted and never reset, so later candidates go
  // straight to the stack.
  bool haveRemote_ = false;                                     // guarded by mu_
  bool closed_ = false;                                         // guarded by mu_
};

class NativePeerConnection final : public PeerConnection {
 public:
  NativePeerConnection(::rtc::Thread* signaling, std::shared_ptr<PeerCore> core)
      : signaling_(signaling), core_(std::move(core)) {}
  // Dropping the handle closes the connection together with its channels, including those whose
  // handles are still held elsewhere.
  ~NativePeerConnection() override { core_->close(); }

  Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label) override {
    if (signaling_->IsCurrent()) return fail(ErrCallbackThread);
    auto pc = core_->pc();
    if (!pc) return fail(ErrChannelClosed);
    webrtc::DataChannelInit init;
    // Ordered, and also reliable, since no limit on retransmits or lifetime is set.
    init.ordered = true;
    auto dc = pc->CreateDataChannelOrError(label, &init);
    if (!dc.ok()) return fail("rtc: creating the data channel: " + std::string(dc.error().message()));
    auto ch = core_->adopt(dc.MoveValue());
    // Null means that close() ran between taking pc and adopting the channel.
    if (!ch) return fail(ErrChannelClosed);
    return ch;
  }

  Result<Description> createOffer() override { return createLocal(true); }
  Result<Description> createAnswer() override { return createLocal(false); }

  Status setRemoteDescription(const Description& d) override {
    if (signaling_->IsCurrent()) return fail(ErrCallbackThread);
    auto pc = core_->pc();
    if (!pc) return fail(ErrChannelClosed);
    // The type is checked before the text is parsed, so an unknown word gets its own error and
    // never reaches the stack.
    auto type = webrtc::SdpTypeFromString(d.type);
    if (!type) return fail("rtc: unknown description type \"" + d.type + "\"");
    webrtc::SdpParseError err;
    auto desc = webrtc::CreateSessionDescription(*type, d.sdp, &err);
    if (!desc) return fail("rtc: bad remote description: " + err.description);
    auto obs = ::rtc::make_ref_counted<SetRemoteObserver>();
    auto f = obs->future();
    pc->SetRemoteDescription(std::move(desc), obs);
    if (auto st = awaitStack(f, "setting the remote description"); !st) return st;
    // Reached only after the stack accepted the description. On failure or timeout haveRemote_
    // stays as it was, and before the first accepted description candidates simply keep queueing.
    return core_->takeRemoteDescription();
  }

  Status addRemoteCandidate(const Candidate& c) override {
    if (signaling_->IsCurrent()) return fail(ErrCallbackThread);
    // Success here means only that the candidate was queued. It has not been parsed yet, so a
    // malformed one shows up later as a debug log line, whereas after the remote description it is
    // returned as an error.
    if (core_->queueCandidate(c)) return {};
    return core_->applyCandidate(c);
  }

  // Empty both before the first createOffer() or createAnswer() has set a description and after
  // close().
  std::optional<Description> localDescription() const override {
    auto pc = core_->pc();
    if (!pc) return std::nullopt;
    const auto* d = pc->local_description();
    if (!d) return std::nullopt;
    return Description{d->type(), descriptionText(d)};
  }

  bool hasRemoteDescription() const override {
    // Asks the stack rather than haveRemote_, so it can turn true shortly before the queued
    // candidates are applied.
    auto pc = core_->pc();
    return pc && pc->remote_description() != nullptr;
  }

  // A new connection is stable too, so true alone does not show that an exchange has completed.
  // After close() the answer is false.
  bool signalingStable() const override {
    auto pc = core_->pc();
    return pc && pc->signaling_state() == webrtc::PeerConnectionInterface::kStable;
  }

  PeerState state() const override {
    auto pc = core_->pc();
    if (!pc) return PeerState::Closed;
    return peerState(pc->peer_connection_state());
  }

  std::string localFingerprint() const override {
    auto pc = core_->pc();
    return pc ? sdp::sha256Fingerprint(descriptionText(pc->local_description())) : std::string();
  }

  std::string remoteFingerprint() const override {
    auto pc = core_->pc();
    return pc ? sdp::sha256Fingerprint(descriptionText(pc->remote_description())) : std::string();
  }

  void close() override { core_->close(); }

 private:
  // Creates the description, edits its text, parses it again and sets it as local. Each of the two
  // stack calls has its own 15 s wait, so the caller may block for nearly 30 s in the worst case.
  Result<Description> createLocal(bool offer) {
    if (signaling_->IsCurrent()) return fail(ErrCallbackThread);
    auto pc = core_->pc();
    if (!pc) return fail(ErrChannelClosed);
    auto created = ::rtc::make_ref_counted<CreateObserver>();
    auto cf = created->future();
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions opts;
    if (offer) pc->CreateOffer(created.get(), opts);
    else pc->CreateAnswer(created.get(), opts);
    auto text = awaitStack(cf, offer ? "creating an offer" : "creating an answer");
    if (!text) return std::unexpected(text.error());

    // The peer must never send us a message above our limit: advertise it.
    const auto type = offer ? webrtc::SdpType::kOffer : webrtc::SdpType::kAnswer;
    webrtc::SdpParseError err;
    auto desc = webrtc::CreateSessionDescription(type, sdp::withMaxMessageSize(*text, maxMessageSize), &err);
    if (!desc) return fail("rtc: local description: " + err.description);
    auto set = ::rtc::make_ref_counted<SetLocalObserver>();
    auto sf = set->future();
    // This also starts candidate gathering, so onLocalCandidate may fire on the signaling thread
    // before this function has returned the description.
    pc->SetLocalDescription(std::move(desc), set);
    if (auto st = awaitStack(sf, "setting the local description"); !st) return std::unexpected(st.error());

    // Handed out as the stack writes it: it leaves a=max-message-size out when the value
    // is the SDP default of 65536, which tells the peer the same.
    const auto* local = pc->local_description();
    if (!local) return fail("rtc: no local description after setting it");
    return Description{local->type(), descriptionText(local)};
  }

  ::rtc::Thread* const signaling_;
  std::shared_ptr<PeerCore> core_;
};

// ---------------------------------------------------------------------------------
// Factory

class NativeFactory final : public Factory {
 public:
  explicit NativeFactory(Options opts) : opts_(std::move(opts)) {}

  // Separate from the constructor so that failures come back as a Status. It must succeed before
  // createPeerConnection(), which uses signaling_ and factory_ without checking them.
  Status start() {
    // Only the network thread gets a socket server, since the sockets are served there; the packet
    // socket factory below uses the same server.
    network_ = ::rtc::Thread::CreateWithSocketServer();
    worker_ = ::rtc::Thread::Create();
    signaling_ = ::rtc::Thread::Create();
    network_->SetName("kivo-rtc-net", nullptr);
    worker_->SetName("kivo-rtc-work", nullptr);
    signaling_->SetName("kivo-rtc-sig", nullptr);
    if (!network_->Start() || !worker_->Start() || !signaling_->Start()) {
      return fail("rtc: cannot start the WebRTC threads");
    }

    webrtc::PeerConnectionFactoryDependencies deps;
    // Raw pointers: the stack's factory does not own these threads, so they must outlive it.
    deps.network_thread = network_.get();
    deps.worker_thread = worker_.get();
    deps.signaling_thread = signaling_.get();
    deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    deps.socket_factory = network_->socketserver();
    deps.packet_socket_factory = std::make_unique<::rtc::BasicPacketSocketFactory>(network_->socketserver());
    deps.network_manager = opts_.loopbackOnly ? native::makeLoopbackNetworkManager()
                                              : native::makeHostNetworkManager(network_->socketserver());
    factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    if (!factory_) return fail("rtc: cannot create the WebRTC peer connection factory");

    webrtc::PeerConnectionFactoryInterface::Options fo;
    // Loopback is ignored by default; the loopback-only mode needs it, the other mode
    // keeps the default (a host candidate on 127.0.0.1 is useless to another device).
    if (opts_.loopbackOnly) fo.network_ignore_mask = 0;
    factory_->SetOptions(fo);
    return {};
  }

  // The order matters: closing the peers and releasing the factory still need running threads, so
  // the threads stop last. Stop() joins, so this destructor must not run on one of them, for
  // instance inside a callback.
  ~NativeFactory() override {
    std::vector<std::weak_ptr<PeerCore>> peers;
    {
      std::lock_guard lock(mu_);
      // Swapped out under the lock and closed after it, so mu_ is not held while close() waits for
      // the signaling thread.
      peers.swap(peers_);
    }
    for (auto& w : peers) {
      if (auto p = w.lock()) p->close();
    }
    factory_ = nullptr;
    if (signaling_) signaling_->Stop();
    if (worker_) worker_->Stop();
    if (network_) network_->Stop();
  }

  Result<std::shared_ptr<PeerConnection>> createPeerConnection(PeerConnection::Callbacks cbs) override {
    if (signaling_->IsCurrent()) return fail(ErrCallbackThread);
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    // Without a STUN server no ICE server is configured, and only the device's own addresses
    // become candidates. The option carries no scheme, as "stun:" is added here.
    if (!opts_.stunServer.empty()) {
      webrtc::PeerConnectionInterface::IceServer stun;
      stun.urls.push_back("stun:" + opts_.stunServer);
      config.servers.push_back(std::move(stun));
    }
    if (opts_.loopbackOnly) config.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;

    auto core = std::make_shared<PeerCore>(signaling_.get(), std::move(cbs));
    // The stack keeps this raw observer pointer for the life of the connection, which is why the
    // core must not die before it.
    webrtc::PeerConnectionDependencies deps(core.get());
    auto pc = factory_->CreatePeerConnectionOrError(config, std::move(deps));
    if (!pc.ok()) return fail("rtc: creating a peer connection: " + std::string(pc.error().message()));
    core->attach(pc.MoveValue());
    {
      std::lock_guard lock(mu_);
      // Clears out dead entries on each creation, so the list does not grow with every connection
      // ever made.
      std::erase_if(peers_, [](const std::weak_ptr<PeerCore>& w) { return w.expired(); });
      peers_.push_back(core);
    }
    return std::make_shared<NativePeerConnection>(signaling_.get(), std::move(core));
  }

 private:
  const Options opts_;
  // The three threads are declared before factory_, so member destruction too releases the factory
  // before them.
  std::unique_ptr<::rtc::Thread> network_;
  std::unique_ptr<::rtc::Thread> worker_;
  std::unique_ptr<::rtc::Thread> signaling_;
  ::rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  std::mutex mu_;
  std::vector<std::weak_ptr<PeerCore>> peers_;  // guarded by mu_
};

}  // namespace

// If start() fails, the half-started factory is destroyed on return, and its destructor stops the
// threads that were already running.
Result<std::unique_ptr<Factory>> makeNativeFactory(const Options& opts) {
  initStackOnce();
  auto f = std::make_unique<NativeFactory>(opts);
  if (auto st = f->start(); !st) return std::unexpected(st.error());
  return std::unique_ptr<Factory>(std::move(f));
}

}  // namespace kivo::mesh::rtc

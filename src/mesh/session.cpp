#include "mesh/session.hpp"

#include "core/bytes.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"

namespace kivo::mesh {

namespace {

using Clock = std::chrono::steady_clock;

const std::string dataChannelLabel = "kivo";

std::span<const std::uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::shared_ptr<Session> Session::Create(ConnectParams params, std::shared_ptr<signaling::Link> link,
                                         std::shared_ptr<rtc::Factory> factory, const CancelToken& parent,
                                         SessionTimings timings) {
  std::shared_ptr<Session> s(
      new Session(std::move(params), std::move(link), std::move(factory), parent.child(), timings));
  // Every wait of the session wakes when its token ends.
  s->token_.onCancel([weak = std::weak_ptr<Session>(s)] {
    if (auto self = weak.lock()) {
      { std::lock_guard lk(self->mu_); }
      self->cv_.notify_all();
      { std::lock_guard lk(self->lowMu_); }
      self->lowCv_.notify_all();
    }
  });
  return s;
}

Session::Session(ConnectParams params, std::shared_ptr<signaling::Link> link, std::shared_ptr<rtc::Factory> factory,
                 CancelToken token, SessionTimings timings)
    : params_(std::move(params)), link_(std::move(link)), factory_(std::move(factory)), token_(std::move(token)),
      t_(timings) {}

Session::~Session() {
  token_.cancel();
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::lock_guard lk(mu_);
    pc.swap(pc_);
  }
  if (pc) pc->close();
}

Status Session::Connect() {
  {
    std::lock_guard lk(mu_);
    if (state_ == "connecting" || state_ == "connected") return fail("already connecting or connected");
    state_ = "connecting";
    handshake_ = "pending";
    errMsg_.clear();
  }
  auto st = run();
  if (!st) setFailed(st.error());
  return st;
}

Status Session::run() {
  if (!link_) return fail("signaling hub not initialized");
  if (token_.cancelled()) return tokenError();  // disconnected before it started
  {
    CancelToken sigWait = token_.child(Clock::now() + t_.signalingWait);
    auto st = link_->WaitConnected(sigWait);
    sigWait.cancel();
    if (!st) return st;
  }
  if (auto st = createPeerConnection(); !st) return st;
  logging::info("mesh session starting", {{"remote", params_.RemoteNodeID}, {"role", params_.Role}});

  if (params_.Role == "offer") {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
      std::lock_guard lk(mu_);
      pc = pc_;
    }
    if (!pc) return tokenError();
    auto dc = pc->createDataChannel(dataChannelLabel);
    if (!dc) return std::unexpected(dc.error());
    attachDataChannel(*dc);
  } else if (params_.Role != "answer") {
    return fail("invalid role " + text::goQuoted(params_.Role));
  }

  auto unbind = link_->Bind(params_.RemoteNodeID, [weak = weak_from_this()](const signaling::Envelope& env) {
    if (auto self = weak.lock()) self->handleSignal(env);
  });
  struct Unbind {
    std::function<void()> fn;
    ~Unbind() { fn(); }
  } unbindAtExit{std::move(unbind)};
  if (params_.Role == "answer") {
    if (!params_.InitialOffer.empty()) {
      applyOffer(params_.InitialOffer);
    } else {
      requestOffer();
    }
  }

  if (auto st = negotiate(Clock::now() + t_.connectLimit); !st) return st;
  {
    std::lock_guard lk(mu_);
    state_ = "connected";
  }
  if (auto st = waitDataChannel(); !st) return st;
  if (auto st = pair(); !st) return st;
  return serveFrames();
}

Status Session::createPeerConnection() {
  std::weak_ptr<Session> weak = weak_from_this();
  rtc::PeerConnection::Callbacks cbs;
  cbs.onStateChange = [weak](rtc::PeerState s) {
    if (auto self = weak.lock()) self->onPeerState(s);
  };
  cbs.onLocalCandidate = [weak](const rtc::Candidate& c) {
    if (auto self = weak.lock()) {
      {
        std::lock_guard lk(self->mu_);
        self->localCandidates_.push_back(c);
      }
      self->cv_.notify_all();
    }
  };
  if (params_.Role == "answer") {
    cbs.onDataChannel = [weak](std::shared_ptr<rtc::DataChannel> dc) {
      auto self = weak.lock();
      if (!self) return;
      if (dc->label() != dataChannelLabel) return;  // only our channel is ever used
      self->attachDataChannel(dc);
    };
  }
  auto pc = factory_->createPeerConnection(std::move(cbs));
  if (!pc) return std::unexpected(pc.error());
  {
    std::lock_guard lk(mu_);
    if (!token_.cancelled()) {
      pc_ = *pc;
      return ok();
    }
  }
  (*pc)->close();
  return tokenError();
}

void Session::onPeerState(rtc::PeerState s) {
  switch (s) {
    case rtc::PeerState::Connected: {
      {
        std::lock_guard lk(mu_);
        pcConnected_ = true;
      }
      cv_.notify_all();
      break;
    }
    case rtc::PeerState::Disconnected:
    case rtc::PeerState::Failed:
    case rtc::PeerState::Closed:
      signalSessionEnd();
      break;
    default:
      break;
  }
}

void Session::attachDataChannel(const std::shared_ptr<rtc::DataChannel>& dc) {
  std::weak_ptr<Session> weak = weak_from_this();
  dc->setBufferedAmountLowThreshold(bufferedAmountLowThreshold);
  rtc::DataChannel::Callbacks cbs;
  cbs.onOpen = [weak] {
    if (auto self = weak.lock()) {
      {
        std::lock_guard lk(self->mu_);
        self->dcOpen_ = true;
      }
      self->cv_.notify_all();
    }
  };
  cbs.onClose = [weak] {
    if (auto self = weak.lock()) {
      logging::info("mesh data channel closed", {{"remote", self->params_.RemoteNodeID}});
      {
        std::lock_guard lk(self->mu_);
        self->dcOpen_ = false;
      }
      self->signalSessionEnd();
    }
  };
  cbs.onMessage = [weak](std::span<const std::uint8_t> data) {
    if (auto self = weak.lock()) self->onMessage(data);
  };
  cbs.onBufferedAmountLow = [weak] {
    if (auto self = weak.lock()) {
      {
        std::lock_guard lk(self->lowMu_);
        self->bufLow_ = true;
      }
      self->lowCv_.notify_all();
    }
  };
  {
    std::lock_guard lk(mu_);
    if (dc_) return;  // one channel per session
    dc_ = dc;
    dcOpen_ = dc->state() == rtc::ChannelState::Open;
  }
  dc->setCallbacks(std::move(cbs));
  cv_.notify_all();
}

// On the stack's thread: classify and enqueue, nothing more.
void Session::onMessage(std::span<const std::uint8_t> data) {
  bool overflow = false;
  {
    std::lock_guard lk(mu_);
    if (!paired_) {
      if (auto m = decodePairMsg(data)) {
        if (handshakeIn_.size() < maxQueuedHandshakeMessages) handshakeIn_.push_back(std::move(*m));
        cv_.notify_all();
        return;
      }
    }
    if (inboundOverflowed_) return;  // the session is ending; warned once already
    if (framesBytes_ + data.size() > t_.inboundLimit) {
      overflow = inboundOverflowed_ = true;
    } else {
      frames_.emplace_back(data.begin(), data.end());
      framesBytes_ += data.size();
    }
  }
  if (overflow) {
    logging::warn("mesh inbound queue full", {{"remote", params_.RemoteNodeID}, {"limit", t_.inboundLimit}});
    signalSessionEnd();
    return;
  }
  cv_.notify_all();
}

bool Session::waitFor(std::unique_lock<std::mutex>& lk, Clock::time_point until, const std::function<bool()>& pred) {
  while (!pred()) {
    if (token_.cancelled() || Clock::now() >= until) return false;
    cv_.wait_until(lk, until);
  }
  return true;
}

Status Session::tokenError() const {
  auto err = token_.err();
  return fail(err ? *err : Error(ErrCancelled));
}

// Offerer: send the offer, repeat it until the connection is up. Answerer: wait for the
// connection (offers are answered by handleSignal). Both trickle their candidates.
Status Session::negotiate(Clock::time_point deadline) {
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::lock_guard lk(mu_);
    pc = pc_;
  }
  if (!pc) return tokenError();
  bool offerer = params_.Role == "offer";
  if (offerer) {
    auto offer = pc->createOffer();
    if (!offer) return std::unexpected(offer.error());
    if (auto st = sendSignal(std::string(signaling::TypeOffer), offer->sdp); !st) return st;
  }
  auto nextOffer = Clock::now() + t_.offerRepeat;
  for (;;) {
    flushLocalCandidates();
    bool up = false;
    {
      std::unique_lock lk(mu_);
      auto until = offerer ? std::min(deadline, nextOffer) : deadline;
      up = waitFor(lk, until, [&] { return pcConnected_ || !localCandidates_.empty(); }) && pcConnected_;
    }
    if (up) break;
    if (token_.cancelled()) return tokenError();
    auto now = Clock::now();
    if (now >= deadline) return fail(ErrDeadlineExceeded);
    if (offerer && now >= nextOffer) {
      // The current description lists the candidates gathered so far, so a peer that
      // missed the first offer or its candidates still connects.
      if (auto d = pc->localDescription()) (void)sendSignal(std::string(signaling::TypeOffer), d->sdp);
      nextOffer = now + t_.offerRepeat;
    }
  }
  flushLocalCandidates();
  if (pc->state() != rtc::PeerState::Connected) {
    pc->close();
    return fail("peer connection state: " + std::string(rtc::peerStateName(pc->state())));
  }
  return ok();
}

// Woken by the channel's open callback; the state is also read every 25 ms, so an
// opening that raced the callbacks' installation is not missed.
Status Session::waitDataChannel() {
  const auto deadline = Clock::now() + t_.dataChannelWait;
  for (;;) {
    std::shared_ptr<rtc::DataChannel> dc;
    {
      std::unique_lock lk(mu_);
      auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(25));
      if (waitFor(lk, until, [&] { return dc_ && dcOpen_; })) return ok();
      if (token_.cancelled()) return tokenError();
      dc = dc_;
    }
    if (dc && dc->state() == rtc::ChannelState::Open) {
      std::lock_guard lk(mu_);
      dcOpen_ = dc_ == dc;
      if (dcOpen_) return ok();
    }
    if (Clock::now() >= deadline) return fail("data channel did not open");
  }
}

Status Session::pair() {
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::lock_guard lk(mu_);
    pc = pc_;
  }
  if (!pc) return tokenError();
  auto nonce = bytes::random(16);
  if (!nonce) return std::unexpected(nonce.error());
  auto hs = Handshake::make({.localID = params_.Local.NodeID,
                             .remoteID = params_.RemoteNodeID,
                             .pairSecret = params_.PairSecret,
                             .storageSecret = params_.StorageSecret,
                             .localFingerprint = pc->localFingerprint(),
                             .remoteFingerprint = pc->remoteFingerprint()},
                            bytes::hexLower(*nonce));
  if (!hs) return std::unexpected(hs.error());
  if (auto st = sendRaw(asBytes(encodePairMsg(hs->first())), Lane::Control); !st) return st;

  auto deadline = Clock::now() + t_.pairingLimit;
  while (!hs->done()) {
    PairMsg m;
    {
      std::unique_lock lk(mu_);
      if (!waitFor(lk, deadline, [&] { return !handshakeIn_.empty(); })) {
        if (token_.cancelled()) return tokenError();
        return fail("pairing handshake timeout");
      }
      m = std::move(handshakeIn_.front());
      handshakeIn_.pop_front();
    }
    auto out = hs->handle(m);
    if (!out) {
      if (out.error().is(ErrUnboundPairing)) {
        logging::warn("mesh pairing refused", {{"remote", params_.RemoteNodeID}, {"err", out.error()}});
      }
      return std::unexpected(out.error());
    }
    for (const auto& reply : *out) {
      if (auto st = sendRaw(asBytes(encodePairMsg(reply)), Lane::Control); !st) return st;
    }
  }

  // From here every message is a frame; those held while pairing come first, in order.
  {
    std::lock_guard lk(mu_);
    handshake_ = "done";
    paired_ = true;
    handshakeIn_.clear();
  }
  logging::info("mesh handshake complete", {{"remote", params_.RemoteNodeID}});
  if (params_.Sink) params_.Sink->OnConnected(shared_from_this());
  return ok();
}

// The peer's worker: hands the received frames to the sink until the session ends.
Status Session::serveFrames() {
  for (;;) {
    std::vector<std::uint8_t> frame;
    {
      std::unique_lock lk(mu_);
      if (!waitFor(lk, Clock::time_point::max(), [&] { return !frames_.empty(); })) return tokenError();
      frame = std::move(frames_.front());
      frames_.pop_front();
      framesBytes_ -= frame.size();
    }
    if (params_.Sink) params_.Sink->OnFrame(params_.RemoteNodeID, frame);
  }
}

void Session::handleSignal(const signaling::Envelope& env) {
  if (env.type == signaling::TypeIce) {
    if (!env.ice) return;
    rtc::Candidate c{env.ice->candidate, env.ice->sdpMid.value_or(""), env.ice->sdpMLineIndex.value_or(0),
                     env.ice->usernameFragment.value_or("")};
    {
      std::lock_guard lk(mu_);
      remoteCandidates_.push_back(std::move(c));
    }
    addRemoteCandidates();
  } else if (env.type == signaling::TypeOffer && params_.Role == "answer") {
    applyOffer(env.sdp);
  } else if (env.type == signaling::TypeAnswer && params_.Role == "offer") {
    applyAnswer(env.sdp);
  }
}

// Offers and answers are applied one at a time (the route's handler and, for a
// successor, the session's own task may both apply one).
void Session::applyOffer(const std::string& sdp) {
  bool restart = [&] {
    std::lock_guard nl(negotiateMu_);
    std::shared_ptr<rtc::PeerConnection> pc;
    SdpIdentity known;
    {
      std::lock_guard lk(mu_);
      if (restarted_) return false;
      pc = pc_;
      known = remoteIdentity_;
    }
    if (!pc) return false;
    auto id = sdpIdentity(sdp);
    if (pc->hasRemoteDescription()) {
      if (id != known) return true;
      if (pc->signalingStable()) {
        // A repeated offer: our answer may have been lost on the way, so send it again.
        if (auto d = pc->localDescription(); d && d->type == "answer") {
          (void)sendSignal(std::string(signaling::TypeAnswer), d->sdp);
        }
      }
      return false;
    }
    if (!pc->setRemoteDescription({"offer", sdp})) return false;
    {
      std::lock_guard lk(mu_);
      remoteIdentity_ = id;
    }
    auto answer = pc->createAnswer();
    if (!answer) return false;
    (void)sendSignal(std::string(signaling::TypeAnswer), answer->sdp);
    return false;
  }();
  if (restart) return peerRestarted(sdp);
  addRemoteCandidates();
}

void Session::applyAnswer(const std::string& sdp) {
  bool restart = [&] {
    std::lock_guard nl(negotiateMu_);
    std::shared_ptr<rtc::PeerConnection> pc;
    SdpIdentity known;
    {
      std::lock_guard lk(mu_);
      if (restarted_) return false;
      pc = pc_;
      known = remoteIdentity_;
    }
    if (!pc) return false;
    if (sdp.empty()) {
      // A new answering session of the peer asks for an offer.
      if (pc->hasRemoteDescription()) return true;
      if (auto d = pc->localDescription(); d && d->type == "offer") {
        (void)sendSignal(std::string(signaling::TypeOffer), d->sdp);
      }
      return false;
    }
    auto id = sdpIdentity(sdp);
    // The same answer again changes nothing; another one comes from a connection of
    // the peer other than the one we are bound to, which has therefore started over.
    if (pc->hasRemoteDescription()) return id != known;
    if (!pc->setRemoteDescription({"answer", sdp})) return false;
    std::lock_guard lk(mu_);
    remoteIdentity_ = id;
    return false;
  }();
  if (restart) return peerRestarted("");
  addRemoteCandidates();
}

// Tells an offerer still holding our predecessor's connection to start over now rather
// than when that connection times out; an offerer without a remote description just
// repeats its offer at once. Peers that do not know this request ignore an answer
// without SDP. Not sent once an offer has been answered, so it never follows our answer.
void Session::requestOffer() {
  std::lock_guard nl(negotiateMu_);
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::lock_guard lk(mu_);
    pc = pc_;
  }
  if (!pc || pc->hasRemoteDescription()) return;
  (void)sendSignal(std::string(signaling::TypeAnswer), "");
}

// The peer's node has a new connection for us: this session is over. It reports
// OnDisconnected before the sink hears of the restart, so a successor's OnConnected
// always follows it.
void Session::peerRestarted(const std::string& offerSdp) {
  {
    std::lock_guard lk(mu_);
    if (restarted_) return;
    restarted_ = true;
  }
  logging::info("mesh peer started a new session", {{"remote", params_.RemoteNodeID}, {"role", params_.Role}});
  Disconnect();
  if (params_.Sink) params_.Sink->OnPeerRestarted(params_.RemoteNodeID, offerSdp, this);
}

// Candidates that arrive before the remote description wait for it.
void Session::addRemoteCandidates() {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::vector<rtc::Candidate> pending;
  {
    std::lock_guard lk(mu_);
    pc = pc_;
    if (!pc) return;
  }
  if (!pc->hasRemoteDescription()) return;
  std::string ufrag;
  {
    std::lock_guard lk(mu_);
    pending.swap(remoteCandidates_);
    ufrag = remoteIdentity_.ufrag;
  }
  for (const auto& c : pending) {
    // A candidate of another ICE ufrag belongs to an earlier connection of the peer.
    if (auto u = candidateUfrag(c); !u.empty() && !ufrag.empty() && u != ufrag) continue;
    (void)pc->addRemoteCandidate(c);
  }
}

void Session::flushLocalCandidates() {
  std::vector<rtc::Candidate> out;
  {
    std::lock_guard lk(mu_);
    out.swap(localCandidates_);
  }
  for (auto& c : out) {
    signaling::Envelope env;
    env.type = std::string(signaling::TypeIce);
    env.toNodeID = params_.RemoteNodeID;
    env.ice = signaling::IceCandidate{c.candidate, c.sdpMid, static_cast<std::uint16_t>(c.sdpMLineIndex),
                                      c.usernameFragment};
    (void)link_->Send(std::move(env));  // a lost candidate is repaired by the repeated offer
  }
}

Status Session::sendSignal(std::string type, std::string sdp) {
  signaling::Envelope env;
  env.type = std::move(type);
  env.toNodeID = params_.RemoteNodeID;
  env.sdp = std::move(sdp);
  return link_->Send(std::move(env));
}

std::string Session::Secret() const { return text::asciiLower(text::trimSpace(params_.PairSecret)); }

Status Session::Send(std::span<const std::uint8_t> frame, Lane lane) {
  {
    std::lock_guard lk(mu_);
    if (handshake_ != "done") return fail("handshake not complete");
  }
  return sendRaw(frame, lane);
}

Status Session::sendRaw(std::span<const std::uint8_t> data, Lane lane) {
  if (data.size() > rtc::maxMessageSize) return fail(rtc::ErrMessageTooLarge);
  std::shared_ptr<rtc::DataChannel> dc;
  {
    std::lock_guard lk(mu_);
    dc = dc_;
  }
  if (!dc || dc->state() != rtc::ChannelState::Open) return fail("data channel not open");
  const std::uint64_t limit = lane == Lane::Control ? maxBufferedAmount + controlHeadroom : maxBufferedAmount;
  for (;;) {
    {
      std::lock_guard sl(sendMu_);
      {
        // Cleared before the amount is read, so a drain that follows is never missed.
        std::lock_guard ll(lowMu_);
        bufLow_ = false;
      }
      if (dc->bufferedAmount() <= limit) return dc->send(data);
    }
    {
      std::unique_lock ll(lowMu_);
      lowCv_.wait_for(ll, t_.sendWait, [&] { return bufLow_ || token_.cancelled(); });
    }
    if (dc->state() != rtc::ChannelState::Open) return fail("data channel not open");
  }
}

void Session::signalSessionEnd() { token_.cancel(); }

void Session::setFailed(const Error& err) {
  // Released after the lock: closing them waits for the stack's callback thread, whose
  // callbacks take mu_.
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> dc;
  bool wasDone = false;
  {
    std::lock_guard lk(mu_);
    pc = pc_;
  }
  // When the connection itself broke (ICE gave up, a DTLS certificate that does not
  // match its fingerprint), its reason says more than the cancellation it caused.
  std::string why = err.message();
  if (pc && (pc->state() == rtc::PeerState::Failed || pc->state() == rtc::PeerState::Disconnected)) {
    if (auto r = pc->failureReason(); !r.empty()) why = std::move(r);
  }
  pc.reset();
  {
    std::lock_guard lk(mu_);
    wasDone = handshake_ == "done";
    if (wasDone) {
      state_ = "disconnected";
    } else {
      state_ = "failed";
      handshake_ = "failed";
    }
    errMsg_ = std::move(why);
    pc.swap(pc_);
    dc.swap(dc_);
    dcOpen_ = false;
  }
  token_.cancel();
  if (pc) pc->close();
  dc.reset();
  if (wasDone) fireDisconnected();
}

void Session::Disconnect() {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> dc;  // released after the lock, as in setFailed
  {
    std::lock_guard lk(mu_);
    pc.swap(pc_);
    dc.swap(dc_);
    dcOpen_ = false;
    state_ = "disconnected";
    handshake_ = "pending";
  }
  token_.cancel();
  if (pc) pc->close();
  dc.reset();
  fireDisconnected();
}

void Session::fireDisconnected() {
  {
    std::lock_guard lk(mu_);
    if (disconnectedNotified_) return;
    disconnectedNotified_ = true;
  }
  if (params_.Sink) params_.Sink->OnDisconnected(params_.RemoteNodeID);
}

Session::StatusView Session::Status() const {
  std::lock_guard lk(mu_);
  return {state_, handshake_, errMsg_};
}

}  // namespace kivo::mesh

/*
 * Runs peer connections carrying one data channel each, with libnice doing ICE and DTLS and SCTP
 * layered on top, all driven by one event loop per factory. The handles given to callers hold
 * shared cores and close them when destroyed, while the cores and loop tasks refer back weakly so
 * nothing keeps itself alive. Signaling calls hop onto the loop and wait; sends go from the
 * caller's thread straight to the SCTP association. Once both descriptions are set, ICE connecting
 * lets the DTLS client start, DTLS connecting starts SCTP, and SCTP opens the wanted channel.
 * Incoming datagrams climb the same layers to the channel's callbacks.
 */
#include "mesh/rtc/own.hpp"

#include <agent.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "mesh/rtc/channel_events.hpp"
#include "mesh/rtc/own_dtls.hpp"
#include "mesh/rtc/own_link.hpp"
#include "mesh/rtc/own_loop.hpp"
#include "mesh/rtc/own_sctp.hpp"
#include "mesh/rtc/own_sdp.hpp"

namespace kivo::mesh::rtc {
namespace {

using own::Loop;

// Our own SCTP port, and the peer's too unless its description supplies one (see dtlsConnected).
constexpr int sctpPort = 5000;
// libnice numbers components from 1 and init asks for a single one, so this is the only valid id
// on the stream.
constexpr guint iceComponent = 1;

// ChannelCore only stores a weak_ptr to it, so a declaration is enough here; the methods that
// dereference the peer are defined after PeerCore.
class PeerCore;

// ---------------------------------------------------------------------------------
// Data channel

class ChannelCore final : public std::enable_shared_from_this<ChannelCore> {
 public:
  // The peer link is weak because PeerCore holds the channel strongly; a strong link back would
  // keep both alive forever.
  ChannelCore(std::shared_ptr<Loop> loop, std::weak_ptr<PeerCore> peer, std::string label)
      : loop_(std::move(loop)), peer_(std::move(peer)), label_(std::move(label)) {}

  void setCallbacks(DataChannel::Callbacks cbs) {
    // When install returns false there is nothing to hand over. Otherwise the flush is posted, so
    // earlier events reach the new callbacks on the loop thread and not on the caller's.
    if (!events_.install(std::move(cbs))) return;
    loop_->post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->events_.flush();
    });
  }
  // Loop thread: events from SCTP.
  void opened() {
    // An open event that arrives after close() has set the flag is dropped; storing Open here
    // would overwrite Closed.
    if (closedLocally_.load()) return;
    state_.store(ChannelState::Open);
    events_.open();
  }
  void message(std::span<const std::uint8_t> m) { events_.message(m); }
  void bufferedLow() { events_.bufferedAmountLow(); }
  // Also reached from failWith when the whole connection ends. With Closed stored, a later close()
  // still silences the events but skips the close request and the wait for the loop.
  void closedByPeer() {
    state_.store(ChannelState::Closed);
    events_.closed();
  }

  ChannelState state() const { return state_.load(); }
  const std::string& label() const { return label_; }
  std::uint64_t bufferedAmount() const;
  void setLowThreshold(std::uint64_t bytes);
  Status send(std::span<const std::uint8_t> data);
  void close();

 private:
  std::shared_ptr<Loop> loop_;
  std::weak_ptr<PeerCore> peer_;
  const std::string label_;
  std::atomic<ChannelState> state_{ChannelState::Connecting};
  // Kept apart from state_, because state_ also becomes Closed when the peer closes, and a local
  // close() after that must still silence events_ once.
  std::atomic<bool> closedLocally_{false};
  detail::ChannelEvents events_;
};

class OwnDataChannel final : public DataChannel {
 public:
  explicit OwnDataChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}
  // PeerCore keeps its own reference to the core, so the core's lifetime cannot signal that the
  // caller is done; dropping the handle has to close explicitly.
  ~OwnDataChannel() override { core_->close(); }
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
// Peer connection

struct StunAddress {
  // Empty means no STUN server, and init then leaves the agent's STUN properties unset.
  std::string ip;
  unsigned port = 0;
};

// The factory, the channel and the repeating timer hold this weakly, so it does not outlive its
// handle for long. libnice is given a raw this, which is why teardown must detach every handler.
class PeerCore final : public std::enable_shared_from_this<PeerCore> {
 public:
  PeerCore(std::shared_ptr<Loop> loop, const Options& opts, StunAddress stun, PeerConnection::Callbacks cbs)
      : loop_(std::move(loop)),
        loopbackOnly_(opts.loopbackOnly),
        stun_(std::move(stun)),
        cbs_(std::make_shared<const PeerConnection::Callbacks>(std::move(cbs))) {}

  ~PeerCore() { teardown(); }

  const std::shared_ptr<Loop>& loop() const { return loop_; }

  // Loop thread: makes the agent and its stream.
  Status init() {
    auto cert = own::Certificate::generate();
    if (!cert) return std::unexpected(cert.error());
    cert_ = *cert;
    localFingerprint_ = cert_->fingerprint();
    // Trickle lets candidates follow the credentials later. Consent freshness keeps checking that
    // the peer still answers, so a peer that goes silent after connecting shows up as a FAILED
    // component in onComponentState.
    agent_ = nice_agent_new_full(loop_->context(), NICE_COMPATIBILITY_RFC5245,
                                 static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE |
                                                              NICE_AGENT_OPTION_CONSENT_FRESHNESS));
    if (!agent_) return fail("rtc: cannot create the ICE agent");
    g_object_set(agent_, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
    // g_object_set is variadic: the port has to be an unsigned int because that is how the
    // property is read, and the nullptr ends the list.
    if (!stun_.ip.empty()) g_object_set(agent_, "stun-server", stun_.ip.c_str(), "stun-server-port", stun_.port, nullptr);
    // libnice enumerates the machine's interfaces only when no local address was added by hand, so
    // adding this one confines gathering to loopback.
    if (loopbackOnly_) {
      NiceAddress lo;
      nice_address_init(&lo);
      nice_address_set_from_string(&lo, "127.0.0.1");
      nice_agent_add_local_address(agent_, &lo);
    }
    stream_ = nice_agent_add_stream(agent_, 1);
    // libnice stream ids start at 1; 0 reports failure.
    if (stream_ == 0) return fail("rtc: cannot add the ICE stream");
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    // The credentials go into the SDP before any candidate exists, so they are read as soon as the
    // stream is there. The two strings belong to the caller, hence the copies and g_free.
    if (!nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) return fail("rtc: no ICE credentials");
    localUfrag_ = ufrag;
    localPwd_ = pwd;
    g_free(ufrag);
    g_free(pwd);
    // The last argument must stay this: teardown finds the handlers to disconnect by that pointer.
    g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(&PeerCore::onNewCandidate), this);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&PeerCore::onComponentState), this);
    // libnice also takes in connectivity checks through this attachment, so it is made before
    // gathering starts. Using the loop's context is what makes onRecv run on the loop thread.
    nice_agent_attach_recv(agent_, stream_, iceComponent, loop_->context(), &PeerCore::onRecv, this);
    return {};
  }

  // ---- signaling (loop thread, through PeerConnection) ----

  Result<Description> createLocal(bool offer) {
    Description out;
    {
      std::lock_guard lk(mu_);
      if (closed_ || !agent_) return fail(ErrChannelClosed);
      own::SessionParams p;
      p.iceUfrag = localUfrag_;
      p.icePwd = localPwd_;
      p.fingerprint = localFingerprint_;
      if (offer) {
        // There is one offer/answer exchange per connection, so a side that has taken a remote
        // description can only answer.
        if (remote_) return fail("rtc: cannot create an offer after the remote description");
        offerer_ = true;
        // Leaves the DTLS role to the answerer; our own role is settled in setRemote when the
        // answer arrives.
        p.setup = "actpass";
      } else {
        if (!remote_ || offerer_) return fail("rtc: an answer needs a remote offer");
        // The offerer said actpass (or a role): browsers take the active role then.
        dtlsClient_ = remote_->setup != "active";
        // Example: a remote "actpass" or "passive" gives dtlsClient_ true and we answer "active";
        // a remote "active" gives false and we answer "passive".
        p.setup = dtlsClient_ ? "active" : "passive";
        // An answer has to repeat the offer's mid, and onNewCandidate stamps the same value on
        // each candidate.
        p.mid = remote_->mid;
      }
      // On the first call this is empty, because gathering starts further down. Later candidates
      // reach the caller through onLocalCandidate and through localDescription.
      p.candidates = localCandidates_;
      p.maxPacketSize = own::kMaxSctpMtu;
      // Kept so that localDescription can write the SDP again with the candidates known by then.
      localParams_ = p;
      localDesc_ = Description{offer ? "offer" : "answer", own::writeSdp(p, sessionId_)};
      // An offer leaves the exchange open until setRemote takes the answer; an answer completes it
      // at once.
      stable_ = !offer;
      out = *localDesc_;
    }
    // libnice may call our signal handlers from inside these: no lock is held.
    if (offer) g_object_set(agent_, "controlling-mode", TRUE, nullptr);
    // Comes after localParams_ is stored, since a candidate may be reported from inside the call
    // and needs the mid.
    gather();
    // Only the answerer has both descriptions at this point; the offerer starts DTLS from
    // setRemote.
    if (!offer) startDtls();
    return out;
  }

  Status setRemote(const Description& d, const own::SessionParams& p) {
    std::vector<std::string> candidates;
    {
      std::lock_guard lk(mu_);
      if (closed_ || !agent_) return fail(ErrChannelClosed);
      // remote_ is set once and never replaced, so the fingerprint that DTLS checks against and
      // the ICE credentials stay fixed for the life of the connection.
      if (remote_) return fail("rtc: renegotiation is not supported");
      if (d.type == "answer") {
        if (!offerer_ || !localDesc_) return fail("rtc: an answer without a local offer");
        // An answer must pick a role; "actpass" would leave neither side knowing who starts the
        // handshake.
        if (p.setup == "actpass") return fail("rtc: bad remote description: an answer with a=setup:actpass");
        // The roles are opposite: a peer that answers "passive" waits, so we are the client; one
        // that answers "active" starts, so we are the server.
        dtlsClient_ = p.setup == "passive";
        stable_ = true;
      } else if (d.type == "offer") {
        // There is no rollback: if both sides offer at once, the remote offer is refused here and
        // our own stays pending.
        if (localDesc_) return fail("rtc: an offer while our own offer is pending");
      } else {
        return fail("rtc: unknown description type \"" + d.type + "\"");
      }
      // Setting remote_ and draining pending_ share one lock with queueCandidate. A candidate is
      // therefore either queued before the drain and picked up here, or sees remote_ and goes to
      // addCandidate; none falls in between.
      remote_ = p;
      remoteDesc_ = d;
      candidates = p.candidates;
      candidates.insert(candidates.end(), pending_.begin(), pending_.end());
      pending_.clear();
    }
    // The offerer controls the choice of candidate pair and the answerer follows; createLocal sets
    // the opposite mode for offers.
    if (d.type == "offer") g_object_set(agent_, "controlling-mode", FALSE, nullptr);
    // Connectivity checks are authenticated with these credentials, so they are set before any
    // remote candidate is added.
    if (!nice_agent_set_remote_credentials(agent_, stream_, p.iceUfrag.c_str(), p.icePwd.c_str()))
      return fail("rtc: the ICE agent refused the remote credentials");
    // With an offer the DTLS role is still open, so the session waits for createLocal to make the
    // answer.
    if (d.type == "answer") startDtls();
    // A candidate that cannot be used is logged and skipped; one bad line does not fail the whole
    // description.
    for (const auto& c : candidates) {
      if (auto st = addCandidate(c); !st) logging::debug("rtc: remote candidate skipped", {{"err", st.error()}});
    }
    // This may call the user's onStateChange, so mu_ is already released. If the state has moved
    // past New, setState ignores the request.
    setState(PeerState::Connecting);
    return {};
  }

  // Any thread: queued while there is no remote description. True when queued.
  bool queueCandidate(const std::string& c) {
    std::lock_guard lk(mu_);
    if (remote_) return false;
    pending_.push_back(c);
    return true;
  }

  // Loop thread.
  Status addCandidate(const std::string& c) {
    if (closed() || !agent_) return fail(ErrChannelClosed);
    if (c.empty()) return {};  // end of candidates
    // The trailing space ties the match to the end of the address field, as in "candidate:1 1 udp
    // 1 abc.local 5000 typ host".
    if (c.find(".local ") != std::string::npos) return fail("rtc: mDNS candidate not resolved");
    // The spaces on both sides match the transport field alone; the "tcptype" attribute does not
    // match.
    if (loopbackOnly_ && (c.find(" tcp ") != std::string::npos || c.find(" TCP ") != std::string::npos))
      return fail("rtc: TCP candidate ignored");
    // The prefix is optional on input: "candidate:1 ..." becomes "a=candidate:1 ...", the form
    // libnice parses, and a line that already has it is passed unchanged.
    const std::string line = c.starts_with("a=") ? c : "a=" + c;
    NiceCandidate* cand = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
    // The text comes from the peer, so at most 80 characters of it go into the error.
    if (!cand) return fail("rtc: malformed candidate \"" + c.substr(0, 80) + "\"");
    GSList* list = g_slist_append(nullptr, cand);
    const int added = nice_agent_set_remote_candidates(agent_, stream_, iceComponent, list);
    // The candidate stays ours after the call, so the list is freed together with its element on
    // both the success and the refusal path.
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    if (added < 0) return fail("rtc: the ICE agent refused the candidate");
    return {};
  }

  Result<std::shared_ptr<DataChannel>> createChannel(const std::string& label) {
    std::lock_guard lk(mu_);
    if (closed_) return fail(ErrChannelClosed);
    // channel_ is never reset, so a closed channel, or one the peer opened, still counts and a
    // second one is refused.
    if (channel_) return fail("rtc: one data channel per connection");
    channel_ = std::make_shared<ChannelCore>(loop_, weak_from_this(), label);
    wantLabel_ = label;
    wantChannel_ = true;
    if (sctp_) {
      loop_->post([weak = weak_from_this(), label] {
        if (auto self = weak.lock(); self && self->sctp_) self->sctp_->openChannel(label);
      });
    }
    return std::shared_ptr<DataChannel>(std::make_shared<OwnDataChannel>(channel_));
  }

  std::optional<Description> localDescription() const {
    std::lock_guard lk(mu_);
    if (!localDesc_) return std::nullopt;
    // Rebuilt on each call and not returned as stored, so it includes candidates gathered since
    // createLocal. The session id stays the same.
    auto p = localParams_;
    p.candidates = localCandidates_;
    return Description{localDesc_->type, own::writeSdp(p, sessionId_)};
  }
  bool hasRemote() const {
    std::lock_guard lk(mu_);
    return remote_.has_value();
  }
  bool stable() const {
    std::lock_guard lk(mu_);
    return stable_;
  }
  PeerState state() const { return state_.load(); }
  std::string localFingerprint() const {
    std::lock_guard lk(mu_);
    return localFingerprint_;
  }
  std::string remoteFingerprint() const {
    std::lock_guard lk(mu_);
    return remote_ ? remote_->fingerprint : std::string();
  }
  std::string failureReason() const {
    std::lock_guard lk(mu_);
    return failure_;
  }
  std::size_t remoteMaxMessage() const {
    std::lock_guard lk(mu_);
    // No description yet, or a limit of 0, means the peer set no bound and our own maximum
    // applies. Otherwise the smaller one wins: a peer limit of 16384 gives 16384 when ours is
    // larger.
    if (!remote_ || remote_->maxMessageSize == 0) return maxMessageSize;
    return std::min(remote_->maxMessageSize, maxMessageSize);
  }

  // ---- data (any thread) ----

  Status send(std::span<const std::uint8_t> data) {
    // The copied shared_ptr keeps the association alive for the whole send without holding sctpMu_
    // across it.
    auto sctp = sctp_ptr();
    if (!sctp) return fail(ErrChannelClosed);
    return sctp->send(data, sendLimit_.load());
  }
  std::uint64_t bufferedAmount() const {
    auto sctp = sctp_ptr();
    return sctp ? sctp->bufferedAmount() : 0;
  }
  void setLowThreshold(std::uint64_t bytes) {
    // Remembered as well as applied, so that dtlsConnected can pass on a threshold that was set
    // before the association existed.
    lowThreshold_.store(bytes);
    if (auto sctp = sctp_ptr()) sctp->setLowThreshold(bytes);
  }
  void closeChannel() {
    loop_->post([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      // Without this a channel closed before SCTP is up would still be opened later by
      // dtlsConnected.
      self->wantChannel_ = false;
      if (self->sctp_) self->sctp_->closeChannel();
    });
  }

  // Any thread. From the loop thread the teardown runs after the current callback.
  void close() {
    std::shared_ptr<ChannelCore> ch;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      // Later events find no callbacks. One that is already running holds its own shared copy, so
      // its functions stay valid until it returns.
      cbs_.reset();
      ch = channel_;
    }
    // Stored directly and not through setState, so a local close does not trigger onStateChange.
    state_.store(PeerState::Closed);
    // Must run without mu_: closing the channel may wait for the loop, and a callback running
    // there may need that mutex.
    if (ch) ch->close();
    if (loop_->isCurrent()) {
      // The task holds a strong reference because the handle may be gone before it runs. The other
      // branch waits for teardown, so a plain this is enough there.
      loop_->post([self = shared_from_this()] { self->teardown(); });
    } else if (!loop_->run([this] { teardown(); })) {
      // The loop is gone (the factory tore everything down before).
    }
  }

 private:
  std::shared_ptr<const PeerConnection::Callbacks> callbacks() const {
    std::lock_guard lk(mu_);
    // Returns a shared copy so that callbacks are invoked with mu_ released; a callback that asks
    // for failureReason() or localDescription() would otherwise lock the same mutex twice.
    return cbs_;
  }
  std::shared_ptr<own::SctpAssociation> sctp_ptr() const {
    std::lock_guard lk(sctpMu_);
    return sctpShared_;
  }

  void setState(PeerState s) {
    const PeerState old = state_.load();
    // Closed and Failed are final, and a repeated state is not reported again.
    if (old == s || old == PeerState::Closed || old == PeerState::Failed) return;
    // Connecting is accepted only from New, so a late request cannot pull a connected or ended
    // connection back.
    if (s == PeerState::Connecting && old != PeerState::New) return;
    state_.store(s);
    if (auto cbs = callbacks(); cbs && cbs->onStateChange) cbs->onStateChange(s);
  }

  void failWith(const std::string& reason, PeerState s = PeerState::Failed) {
    const PeerState now = state_.load();
    // Only the first ending counts. A DTLS failure that follows a lost association neither changes
    // the state nor replaces the recorded reason.
    if (now == PeerState::Closed || now == PeerState::Failed || now == PeerState::Disconnected) return;
    if (s == PeerState::Failed) logging::warn("rtc: peer connection failed", {{"reason", reason}});
    else logging::info("rtc: peer connection ended", {{"reason", reason}});
    {
      std::lock_guard lk(mu_);
      if (failure_.empty()) failure_ = reason;
    }
    // Not from inside usrsctp's callback that may have brought us here.
    if (sctp_) loop_->post([sctp = sctp_] { sctp->abort(); });
    // The channel is told first, so its close event is raised before the connection's state
    // change.
    if (auto ch = channelPtr()) ch->closedByPeer();
    setState(s);
  }

  std::shared_ptr<ChannelCore> channelPtr() const {
    std::lock_guard lk(mu_);
    return channel_;
  }

  void gather() {
    // Creating a second offer comes through here again; gathering is started once per agent.
    if (gathering_ || !agent_) return;
    gathering_ = true;
    if (!nice_agent_gather_candidates(agent_, stream_)) logging::warn("rtc: ICE candidate gathering failed to start");
  }

  // Loop thread: the DTLS session once both descriptions are set.
  void startDtls() {
    // Called from createLocal, setRemote and onRecv, whichever first finds both descriptions set;
    // until then it returns without effect, and afterwards the existing session is kept.
    if (dtls_ || !agent_) return;
    std::string fingerprint;
    std::size_t remoteMax = 0;
    {
      std::lock_guard lk(mu_);
      if (!remote_ || !localDesc_) return;
      fingerprint = remote_->fingerprint;
      remoteMax = remote_->maxMessageSize;
    }
    NiceAgent* agent = agent_;
    const guint stream = stream_;
    auto s = own::DtlsSession::create(*cert_, dtlsClient_, fingerprint, [agent, stream](std::span<const std::uint8_t> d) {
      nice_agent_send(agent, stream, iceComponent, static_cast<guint>(d.size()), reinterpret_cast<const gchar*>(d.data()));
    });
    if (!s) {
      logging::warn("rtc: DTLS", {{"err", s.error()}});
      return;
    }
    dtls_ = std::move(*s);
    // Same rule as remoteMaxMessage, cached in an atomic so that send does not have to take mu_.
    sendLimit_.store(remoteMax == 0 ? maxMessageSize : std::min(remoteMax, maxMessageSize));
    // Handshake datagrams can be lost on UDP, so handleTimeout is polled while the session is
    // handshaking. The task returns true only as long as that lasts, and its weak reference does
    // not keep the connection alive.
    loop_->every(50, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || !self->dtls_) return false;
      if (self->dtls_->state() != own::DtlsSession::State::Handshaking) return false;
      if (self->dtls_->handleTimeout() == own::DtlsSession::State::Failed) {
        self->failWith(self->dtls_->failure());
        return false;
      }
      return true;
    });
    // ICE may connect before or after the session exists: this covers the first case and
    // onComponentState the second. The server side never starts; it waits for the client's first
    // record.
    if (iceConnected_ && dtlsClient_) dtls_->start();
  }

  // Loop thread.
  void dtlsConnected() {
    // onRecv can get here twice for one handshake, so the second call must find sctp_ set and do
    // nothing.
    if (sctp_ || closed()) return;
    own::SctpAssociation::Hooks hooks;
    own::DtlsSession* dtls = dtls_.get();
    hooks.output = [dtls](std::span<const std::uint8_t> packet) { return dtls->write(packet); };
    hooks.post = [loop = loop_](std::function<void()> fn) { loop->post(std::move(fn)); };
    hooks.onLoop = [loop = loop_.get()] { return loop->isCurrent(); };
    own::SctpAssociation::Listener l;
    // The association is owned by this object and keeps these listeners; strong references in them
    // would form a cycle.
    std::weak_ptr<PeerCore> weak = weak_from_this();
    l.onChannelOpen = [weak](bool remote, const std::string& label) {
      if (auto self = weak.lock()) self->channelOpened(remote, label);
    };
    l.onMessage = [weak](std::span<const std::uint8_t> m) {
      if (auto self = weak.lock())
        if (auto ch = self->channelPtr()) ch->message(m);
    };
    l.onBufferedAmountLow = [weak] {
      if (auto self = weak.lock())
        if (auto ch = self->channelPtr()) ch->bufferedLow();
    };
    l.onChannelClosed = [weak] {
      if (auto self = weak.lock())
        if (auto ch = self->channelPtr()) ch->closedByPeer();
    };
    l.onEnded = [weak](const std::string& reason) {
      // An association that ends is reported as Disconnected and logged as information, while a
      // handshake or start error becomes Failed.
      if (auto self = weak.lock()) self->failWith(reason, PeerState::Disconnected);
    };
    auto sctp = own::SctpAssociation::create(std::move(hooks), std::move(l));
    sctp->setLowThreshold(lowThreshold_.load());
    sctp_ = sctp;
    {
      std::lock_guard lk(sctpMu_);
      // Publishes the association to other threads. Before this, data calls get a null pointer:
      // send answers ErrChannelClosed and bufferedAmount gives 0.
      sctpShared_ = sctp;
    }
    int remotePort = sctpPort;
    {
      std::lock_guard lk(mu_);
      if (remote_) remotePort = remote_->sctpPort;
    }
    if (auto st = sctp->start(dtlsClient_, sctpPort, remotePort, packetSize()); !st) {
      failWith(st.error().message());
      return;
    }
    // Connected is reported before the channel is requested, so the application hears of the
    // connection ahead of its channel opening.
    setState(PeerState::Connected);
    if (wantChannel_) sctp->openChannel(wantLabel_);
  }

  void channelOpened(bool remote, const std::string& label) {
    // Not remote means the channel we asked for is now open; its core already exists from
    // createChannel.
    if (!remote) {
      if (auto ch = channelPtr()) ch->opened();
      return;
    }
    std::shared_ptr<ChannelCore> ch;
    {
      std::lock_guard lk(mu_);
      // The peer gets the single channel slot only if it is free; a further channel it opens is
      // not reported.
      if (closed_ || channel_) return;
      channel_ = std::make_shared<ChannelCore>(loop_, weak_from_this(), label);
      ch = channel_;
    }
    auto cbs = callbacks();
    // Runs before opened() so the application can install its callbacks ahead of the open event.
    // If it does not keep the handle, the destructor closes the channel and opened() then does
    // nothing.
    if (cbs && cbs->onDataChannel) cbs->onDataChannel(std::make_shared<OwnDataChannel>(ch));
    ch->opened();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Loop thread (or the destructor, when the loop is gone).
  void teardown() {
    // Goes from the top layer down, because SCTP writes through DTLS and DTLS sends through the
    // agent. The destructor may run this again after close(); it then finds agent_ null and skips
    // the release.
    if (sctp_) sctp_->abort();
    if (dtls_) dtls_->shutdown();
    if (agent_) {
      // The receive callback and the signal handlers carry a raw this, so both are removed before
      // our reference to the agent is dropped.
      nice_agent_attach_recv(agent_, stream_, iceComponent, loop_->context(), nullptr, nullptr);
      g_signal_handlers_disconnect_by_data(agent_, this);
      g_object_unref(agent_);
      agent_ = nullptr;
    }
  }

  // Loop thread: the SCTP packet size the selected candidate pair and the peer allow.
  std::uint32_t packetSize() {
    std::uint32_t peerTakes = 0;
    {
      std::lock_guard lk(mu_);
      if (remote_) peerTakes = remote_->maxPacketSize;
    }
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    std::uint32_t mtu = own::kSafeSctpMtu;
    // Larger packets need a peer that accepts more than the safe size and a selected local UDP
    // host candidate. In any other case, including no remote description (peerTakes stays 0), the
    // safe size stands.
    if (peerTakes > own::kSafeSctpMtu && nice_agent_get_selected_pair(agent_, stream_, iceComponent, &local, &remote) &&
        local->type == NICE_CANDIDATE_TYPE_HOST && local->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
      sockaddr_storage l{}, r{};
      nice_address_copy_to_sockaddr(&local->addr, reinterpret_cast<sockaddr*>(&l));
      nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&r));
      // The lower of what the peer takes and what the link carries; the address family is passed
      // along because IPv4 and IPv6 headers differ in size.
      mtu = std::min(peerTakes, own::sctpMtuFor(own::onLinkMtu(reinterpret_cast<const sockaddr&>(l),
                                                                reinterpret_cast<const sockaddr&>(r)),
                                                 l.ss_family));
    }
    logging::debug("rtc: SCTP packet size", {{"bytes", std::to_string(mtu)}});
    return mtu;
  }

  // The kernel's default UDP buffers (~208 KiB) drop datagrams of a LAN-speed burst:
  // give the socket the pair uses room for SCTP's whole window.
  void widenSocketBuffers() {
    GSocket* sock = nice_agent_get_selected_socket(agent_, stream_, iceComponent);
    if (!sock) return;
    const int fd = g_socket_get_fd(sock);
    // 4194304 bytes, about 20 times the default mentioned above.
    const int size = 4 * 1024 * 1024;
    for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
      // The forced variant passes the system's cap when we may; otherwise the cap rules.
      const int force = opt == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
      // The forced option needs a network administration privilege, so its failure is expected and
      // the ordinary option follows. That result is ignored too: smaller buffers cost throughput,
      // not correctness.
      if (setsockopt(fd, SOL_SOCKET, force, &size, sizeof(size)) != 0) setsockopt(fd, SOL_SOCKET, opt, &size, sizeof(size));
    }
    g_object_unref(sock);
  }

  // ---- libnice callbacks (loop thread) ----

  static void onNewCandidate(NiceAgent* agent, NiceCandidate* cand, gpointer data) {
    auto* self = static_cast<PeerCore*>(data);
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, cand);
    if (!sdp) return;
    std::string line = sdp;
    g_free(sdp);
    // Candidates are handed out without the prefix, as browsers write them; addCandidate puts it
    // back on the receiving side.
    if (line.starts_with("a=")) line.erase(0, 2);
    Candidate c;
    std::shared_ptr<const PeerConnection::Callbacks> cbs;
    {
      std::lock_guard lk(self->mu_);
      // Recorded even when nobody listens, so localDescription includes it. After close() cbs_ is
      // null and the candidate is not reported.
      self->localCandidates_.push_back(line);
      c.candidate = line;
      c.sdpMid = self->localParams_.mid;
      c.sdpMLineIndex = 0;
      c.usernameFragment = self->localUfrag_;
      cbs = self->cbs_;
    }
    if (cbs && cbs->onLocalCandidate) cbs->onLocalCandidate(c);
  }

  static void onComponentState(NiceAgent*, guint, guint, guint state, gpointer data) {
    auto* self = static_cast<PeerCore*>(data);
    switch (state) {
      case NICE_COMPONENT_STATE_CONNECTED:
      case NICE_COMPONENT_STATE_READY: {
        // libnice normally passes through CONNECTED and then READY, and may return to them later;
        // the steps below must happen once.
        if (self->iceConnected_) break;
        self->iceConnected_ = true;
        self->widenSocketBuffers();
        if (self->dtls_ && self->dtlsClient_) self->dtls_->start();
        break;
      }
      case NICE_COMPONENT_STATE_FAILED:
        self->failWith("rtc: ICE failed (no candidate pair works, or the peer stopped answering)");
        break;
      default:
        break;
    }
  }

  static void onRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    auto* self = static_cast<PeerCore*>(data);
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf);
    // RFC 7983: DTLS records start with 20..63; STUN never reaches here.
    if (len == 0 || p[0] < 20 || p[0] > 63) return;
    // The peer can start its handshake before our session exists. If a description is still
    // missing the datagram is dropped, and DTLS retransmission brings it again.
    if (!self->dtls_) {
      self->startDtls();
      if (!self->dtls_) return;
    }
    // Comparing the state before and after makes each outcome below act on the transition only,
    // not on every later datagram.
    auto before = self->dtls_->state();
    auto after = self->dtls_->receive(std::span<const std::uint8_t>(p, len), [self](std::span<const std::uint8_t> rec) {
      // One datagram can both finish the handshake and carry the first SCTP packet. The
      // association is then made here, before receive returns, so that packet is not lost; the
      // call below finds it in place.
      if (!self->sctp_) self->dtlsConnected();
      if (self->sctp_) self->sctp_->input(rec);
    });
    using S = own::DtlsSession::State;
    if (after == S::Connected && before != S::Connected) self->dtlsConnected();
    if (after == S::Failed && before != S::Failed) self->failWith(self->dtls_->failure());
    if (after == S::Closed && before != S::Closed) self->failWith(self->dtls_->failure(), PeerState::Disconnected);
  }

  const std::shared_ptr<Loop> loop_;
  const bool loopbackOnly_;
  const StunAddress stun_;
  // Two 32-bit random values joined into 64 bits: halves of 1 and 2 give 1 * 4294967296 + 2 =
  // 4294967298.
  const std::uint64_t sessionId_ = std::random_device{}() * 4294967296ULL + std::random_device{}();

  mutable std::mutex mu_;
  std::shared_ptr<const PeerConnection::Callbacks> cbs_;  // guarded by mu_; null once closed
  bool closed_ = false;                                   // guarded by mu_
  std::string localFingerprint_;                          // guarded by mu_
  std::string localUfrag_, localPwd_;                     // guarded by mu_
  own::SessionParams localParams_;                        // guarded by mu_
  std::vector<std::string> localCandidates_;              // guarded by mu_
  std::optional<Description> localDesc_;                  // guarded by mu_
  std::optional<Description> remoteDesc_;                 // guarded by mu_
  std::optional<own::SessionParams> remote_;              // guarded by mu_
  std::vector<std::string> pending_;                      // guarded by mu_
  bool offerer_ = false;                                  // guarded by mu_
  bool stable_ = true;                                    // guarded by mu_
  bool dtlsClient_ = true;                                // guarded by mu_ (read alone on the loop)
  std::shared_ptr<ChannelCore> channel_;                  // guarded by mu_
  std::string failure_;                                   // guarded by mu_: the first reason it ended

  std::atomic<PeerState> state_{PeerState::New};
  std::atomic<std::size_t> sendLimit_{maxMessageSize};
  std::atomic<std::uint64_t> lowThreshold_{0};

  // Loop thread.
  std::shared_ptr<const own::Certificate> cert_;
  // Null before init and after teardown, so loop tasks that may run late test it first.
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  bool gathering_ = false;
  bool iceConnected_ = false;
  // Declared before sctp_ and therefore destroyed after it: the association's output hook holds a
  // raw pointer to this session.
  std::unique_ptr<own::DtlsSession> dtls_;
  std::shared_ptr<own::SctpAssociation> sctp_;
  std::string wantLabel_;
  bool wantChannel_ = false;

  mutable std::mutex sctpMu_;
  std::shared_ptr<own::SctpAssociation> sctpShared_;  // guarded by sctpMu_: for senders
};

std::uint64_t ChannelCore::bufferedAmount() const {
  auto p = peer_.lock();
  return p ? p->bufferedAmount() : 0;
}
void ChannelCore::setLowThreshold(std::uint64_t bytes) {
  if (auto p = peer_.lock()) p->setLowThreshold(bytes);
}
Status ChannelCore::send(std::span<const std::uint8_t> data) {
  // The message is checked before the channel, so an oversized one reports ErrMessageTooLarge even
  // on a closed channel. A lower limit set by the peer is passed on later, in PeerCore::send.
  if (data.size() > maxMessageSize) return fail(ErrMessageTooLarge);
  if (loop_->isCurrent()) return fail(ErrCallbackThread);
  if (state_.load() != ChannelState::Open) return fail(ErrChannelClosed);
  auto p = peer_.lock();
  if (!p) return fail(ErrChannelClosed);
  return p->send(data);
}
void ChannelCore::close() {
  // The caller, the handle's destructor and PeerCore::close may all come here; only the first does
  // the work.
  if (closedLocally_.exchange(true)) return;
  // Comes before the wait at the end, so that once close() returns from another thread no callback
  // is running or about to start.
  events_.silence();
  const bool wasOpen = state_.exchange(ChannelState::Closed) != ChannelState::Closed;
  if (!wasOpen) return;
  if (auto p = peer_.lock()) p->closeChannel();
  // A callback may be running on the loop right now: wait for it unless we are it.
  if (!loop_->isCurrent()) loop_->run([] {});
}

// The caller's handle to a connection. Operations that wait for the loop are refused with
// ErrCallbackThread on the loop itself, which would otherwise wait for itself.
class OwnPeerConnection final : public PeerConnection {
 public:
  explicit OwnPeerConnection(std::shared_ptr<PeerCore> core) : core_(std::move(core)) {}
  ~OwnPeerConnection() override { core_->close(); }

  Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label) override {
    if (core_->loop()->isCurrent()) return fail(ErrCallbackThread);
    return core_->createChannel(label);
  }
  Result<Description> createOffer() override { return onLoop<Description>([&] { return core_->createLocal(true); }); }
  Result<Description> createAnswer() override {
    return onLoop<Description>([&] { return core_->createLocal(false); });
  }
  Status setRemoteDescription(const Description& d) override {
    if (core_->loop()->isCurrent()) return fail(ErrCallbackThread);
    // Parsed on the caller's thread, so malformed SDP is refused before any connection state
    // changes.
    auto p = own::parseSdp(d.sdp);
    if (!p) return std::unexpected(p.error());
    // onLoop needs a value type to return, and Status carries none; the bool has no meaning of its
    // own.
    auto r = onLoop<bool>([&]() -> Result<bool> {
      if (auto st = core_->setRemote(d, *p); !st) return std::unexpected(st.error());
      return true;
    });
    if (!r) return std::unexpected(r.error());
    return {};
  }
  Status addRemoteCandidate(const Candidate& c) override {
    if (core_->loop()->isCurrent()) return fail(ErrCallbackThread);
    // A queued candidate is not checked yet, so success here does not mean it is usable; setRemote
    // adds it later and only logs a refusal.
    if (core_->queueCandidate(c.candidate)) return {};
    auto r = onLoop<bool>([&]() -> Result<bool> {
      if (auto st = core_->addCandidate(c.candidate); !st) {
        // A candidate we cannot use (mDNS, TCP in loopback mode) is not the peer's fault.
        logging::debug("rtc: remote candidate skipped", {{"err", st.error()}});
      }
      return true;
    });
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::optional<Description> localDescription() const override { return core_->localDescription(); }
  bool hasRemoteDescription() const override { return core_->hasRemote(); }
  bool signalingStable() const override { return core_->stable(); }
  PeerState state() const override { return core_->state(); }
  std::string localFingerprint() const override { return core_->localFingerprint(); }
  std::string remoteFingerprint() const override { return core_->remoteFingerprint(); }
  std::string failureReason() const override { return core_->failureReason(); }
  void close() override { core_->close(); }

 private:
  template <typename T>
  Result<T> onLoop(const std::function<Result<T>()>& fn) {
    if (core_->loop()->isCurrent()) return fail(ErrCallbackThread);
    std::optional<Result<T>> out;
    // When run returns false the function was not executed and out is empty, so this check has to
    // precede the dereference.
    if (!core_->loop()->run([&] { out = fn(); })) return fail(ErrChannelClosed);
    return std::move(*out);
  }

  std::shared_ptr<PeerCore> core_;
};

// ---------------------------------------------------------------------------------
// Factory

class OwnFactory final : public Factory {
 public:
  OwnFactory(Options opts, StunAddress stun) : opts_(std::move(opts)), stun_(std::move(stun)), loop_(std::make_shared<Loop>()) {}

  ~OwnFactory() override {
    std::vector<std::weak_ptr<PeerCore>> peers;
    {
      std::lock_guard lk(mu_);
      // The list is taken out under the lock and closed without it, because each close() waits for
      // the loop.
      peers.swap(peers_);
    }
    for (auto& w : peers) {
      if (auto p = w.lock()) p->close();
    }
    // Stops only after the connections are torn down, since their agents are attached to this
    // loop's context. Handles that outlive the factory share the loop object, and closing them
    // again returns early.
    loop_->stop();
  }

  Result<std::shared_ptr<PeerConnection>> createPeerConnection(PeerConnection::Callbacks cbs) override {
    if (loop_->isCurrent()) return fail(ErrCallbackThread);
    auto core = std::make_shared<PeerCore>(loop_, opts_, stun_, std::move(cbs));
    // The error is preset because init does not run at all if the loop has stopped.
    Status st = fail(ErrChannelClosed);
    loop_->run([&] { st = core->init(); });
    if (!st) return std::unexpected(st.error());
    {
      std::lock_guard lk(mu_);
      // Removes entries of connections already gone, so the list does not grow with every
      // connection ever made.
      std::erase_if(peers_, [](const std::weak_ptr<PeerCore>& w) { return w.expired(); });
      peers_.push_back(core);
    }
    return std::shared_ptr<PeerConnection>(std::make_shared<OwnPeerConnection>(std::move(core)));
  }

 private:
  const Options opts_;
  const StunAddress stun_;
  std::shared_ptr<Loop> loop_;
  std::mutex mu_;
  std::vector<std::weak_ptr<PeerCore>> peers_;  // guarded by mu_
};

// libnice takes the STUN server as a numeric address: resolve "host:port" once.
Result<StunAddress> resolveStun(const std::string& hostPort) {
  if (hostPort.empty()) return StunAddress{};
  // The last colon is the separator, which keeps IPv6 hosts whole: "[::1]:3478" splits into
  // "[::1]" and "3478", and the next step strips the brackets to "::1".
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return fail("rtc: STUN server \"" + hostPort + "\" needs host:port");
  std::string host = hostPort.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = hostPort.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    return fail("rtc: cannot resolve the STUN server \"" + hostPort + "\"");
  }
  char buf[NI_MAXHOST] = {};
  // Only the first resolved address is used, written in numeric form without another name lookup.
  getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof(buf), nullptr, 0, NI_NUMERICHOST);
  freeaddrinfo(res);
  return StunAddress{buf, static_cast<unsigned>(std::stoul(port))};
}

}  // namespace

Result<std::unique_ptr<Factory>> makeOwnFactory(const Options& opts) {
  auto stun = resolveStun(opts.stunServer);
  StunAddress addr;
  // A STUN server that cannot be resolved is not fatal: addr stays empty and the connections
  // gather without it.
  if (stun) addr = *stun;
  else logging::warn("rtc: STUN server not used", {{"err", stun.error()}});
  return std::unique_ptr<Factory>(std::make_unique<OwnFactory>(opts, std::move(addr)));
}

}  // namespace kivo::mesh::rtc

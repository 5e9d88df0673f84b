/*
 * Runs WebRTC peer connections and data channels inside one process, without sockets. Descriptions
 * carry a tag with the network token and connection id; once two connections hold each other's
 * description and one knows a candidate, tryConnect pairs their channels, and a sent message goes
 * from the outbox to the peer's ChannelEvents. Each factory has one Executor thread for callbacks,
 * and net->mu guards the shared state. Tasks copy a connection's callback under that lock and call
 * it after release. Calls that negotiate or send fail on the callback thread, whereas close()
 * works there without waiting.
 */
#include "mesh/rtc/fake.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <utility>

#include "mesh/rtc/channel_events.hpp"
#include "mesh/rtc/sdp.hpp"

namespace kivo::mesh::rtc {
namespace fake_detail {

// One callback thread: runs posted tasks in order until stopped.
class Executor {
 public:
  // id_ is kept apart from thread_ because a joined std::thread no longer reports its id. It is
  // set before the constructor returns, hence before a task can be posted.
  Executor() : thread_([this] { run(); }) { id_ = thread_.get_id(); }
  ~Executor() { stop(); }
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues fn; does nothing once stopped.
  void post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(fn));
    cv_.notify_one();
  }

  bool isCurrent() const { return std::this_thread::get_id() == id_; }

  // Waits until everything posted so far has run. Does nothing on the executor's own
  // thread (it would wait for itself) or once stopped.
  void settle() {
    if (isCurrent()) return;
    // std::function needs a copyable target and a promise can only be moved, so the task shares it
    // through a pointer.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      tasks_.push_back([done] { done->set_value(); });
      cv_.notify_one();
    }
    fut.wait();
  }

  // Runs nothing more and joins the thread. Tasks still queued are destroyed unrun.
  void stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      stopping_ = true;
      cv_.notify_one();
    }
    // Joined without mu_, which run() needs in order to see stopping_. A task must not call
    // stop(), because a thread cannot join itself.
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lk(mu_);
      dropped.swap(tasks_);
    }
    // `dropped` goes here, outside the lock: its captures may close peer connections.
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || !tasks_.empty(); });
        // Checked before the queue, so tasks left at stop time stay in tasks_ for stop() to
        // destroy.
        if (stopping_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs without mu_, so a task may post more tasks; its captures die at the end of this
      // round, also unlocked.
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::thread::id id_;
  // Declared last so that the lock, the queue and the flag exist before run() starts using them.
  std::thread thread_;
};

enum class Signaling { Stable, HaveLocalOffer, HaveRemoteOffer };

struct NetState {
  // Joins two 32-bit draws into one 64-bit number: draws 1 and 5 give 0x100000005.
  NetState() : token(std::random_device{}() * 0x100000000ull + std::random_device{}()) {}
  // Tells this network's descriptions from another's.
  const std::uint64_t token;
  // Guards all peer connection and channel state of the network. Never held while a
  // callback runs or while a callback object is destroyed.
  std::mutex mu;
  std::uint64_t nextId = 1;                                // guarded by mu
  // Weak, so the table keeps no connection alive; close() removes the entry.
  std::map<std::uint64_t, std::weak_ptr<PcState>> pcs;     // guarded by mu
};

// One end of a channel. The two ends refer to each other weakly, which avoids an ownership cycle.
// The handle is weak too: it owns this state and closes the channel in its destructor, which a
// strong link back would keep from running.
struct DcState {
  DcState(std::shared_ptr<NetState> n, std::shared_ptr<Executor> e, std::string l)
      : net(std::move(n)), exec(std::move(e)), label(std::move(l)) {}
  const std::shared_ptr<NetState> net;
  const std::shared_ptr<Executor> exec;
  const std::string label;
  detail::ChannelEvents events;
  // Guarded by net->mu:
  ChannelState state = ChannelState::Connecting;
  std::weak_ptr<DcState> peer;
  std::weak_ptr<FakeDataChannel> handle;
  std::uint64_t threshold = 0;
  std::deque<std::vector<std::uint8_t>> outbox;
  std::uint64_t outboxBytes = 0;
  // Bytes that count as buffered without a message behind them.
  std::uint64_t extra = 0;
  bool held = false;
  // Messages still to be lost: sendBuffered takes them off the outbox but does not deliver them.
  std::size_t dropNext = 0;

  // With 300 bytes in the outbox and an extra of 1000 this gives 1300, the figure that send()
  // limits and the low signal compares.
  std::uint64_t buffered() const { return outboxBytes + extra; }
};

struct PcState {
  PcState(std::shared_ptr<NetState> n, std::shared_ptr<Executor> e, std::uint64_t i, PeerConnection::Callbacks c)
      : net(std::move(n)), exec(std::move(e)), id(i), ufrag("fk" + std::to_string(i)), cbs(std::move(c)) {}
  const std::shared_ptr<NetState> net;
  const std::shared_ptr<Executor> exec;
  const std::uint64_t id;
  const std::string ufrag;
  // Guarded by net->mu:
  PeerConnection::Callbacks cbs;
  bool closed = false;
  PeerState state = PeerState::New;
  Signaling sig = Signaling::Stable;
  std::string fingerprint;
  std::optional<Description> local;  // without candidates
  bool gathered = false;
  bool localHasData = false;
  bool hasRemote = false;
  bool remoteHasData = false;
  std::uint64_t remoteNet = 0;
  std::uint64_t remoteId = 0;
  std::string remoteUfrag;
  std::string remoteFingerprint;
  std::string failureReason;
  // Set by a candidate whose ufrag matches or by one inside the remote description; tryConnect
  // needs it on one side.
  bool haveCandidateOfPeer = false;
  bool connected = false;
  std::vector<Candidate> remoteCandidates;
  std::vector<Candidate> earlyCandidates;  // before the remote description
  std::vector<std::shared_ptr<DcState>> channels;
};

namespace {

std::string madeUpFingerprint() {
  std::random_device rd;
  std::string out;
  static constexpr char hex[] = "0123456789ABCDEF";
  // 32 random bytes as upper-case pairs with colons between, 95 characters in all (32 * 2 + 31); a
  // byte 0xA7 becomes "A7".
  for (int i = 0; i < 32; ++i) {
    auto b = static_cast<unsigned>(rd()) & 0xff;
    if (i) out += ':';
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string candidateLine(const PcState& pc) {
  // The port stays between 20000 and 59999: id 40001 gives 20001.
  return "candidate:1 1 udp 2122260223 127.0.0.1 " + std::to_string(20000 + pc.id % 40000) +
         " typ host generation 0 ufrag " + pc.ufrag;
}

// The value of the first "a=<name>:" line, empty when absent.
std::string attribute(std::string_view sdpText, std::string_view name) {
  std::string key = "a=" + std::string(name) + ":";
  for (std::size_t pos = 0; pos < sdpText.size();) {
    auto nl = sdpText.find('\n', pos);
    auto line = sdpText.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Accepts lines ending in CRLF or LF, and a last line with no ending.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(key)) return std::string(line.substr(key.size()));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

// The ufrag a candidate belongs to: its "ufrag" extension, else usernameFragment.
std::string candidateUfrag(const Candidate& c) {
  std::string_view s = c.candidate;
  auto at = s.find(" ufrag ");
  if (at == std::string_view::npos) return c.usernameFragment;
  // 7 is the length of " ufrag "; a line ending in "ufrag fk3" yields "fk3".
  s.remove_prefix(at + 7);
  return std::string(s.substr(0, s.find(' ')));
}

// Everything below runs with net->mu held.

void reportState(const std::shared_ptr<PcState>& pc, PeerState s) {
  // A repeated state is not reported. The state changes now and the callback comes later with the
  // value captured here, so Connecting followed at once by Connected still gives two calls.
  if (pc->state == s) return;
  pc->state = s;
  pc->exec->post([pc, s] {
    std::function<void(PeerState)> cb;
    {
      std::lock_guard lk(pc->net->mu);
      if (pc->closed) return;
      cb = pc->cbs.onStateChange;
    }
    if (cb) cb(s);
  });
}

// Messages in flight arrive even when the channel closes right behind them; the
// events keep their order, and nothing is delivered after the close.
void postMessage(const std::shared_ptr<DcState>& to, std::vector<std::uint8_t> msg) {
  to->exec->post([to, msg = std::move(msg)] { to->events.message(msg); });
}

// Hands the channel's buffered messages to the wire, oldest first, until `limit` bytes
// went (at least one message). Returns whether the buffered amount crossed the
// threshold on the way down.
bool sendBuffered(DcState& d, std::uint64_t limit) {
  const std::uint64_t before = d.buffered();
  auto peer = d.peer.lock();
  std::uint64_t sent = 0;
  // With limit 100 and two messages of 60 bytes the first goes and the second stays, since 120 >
  // 100.
  while (!d.outbox.empty() && (sent == 0 || sent + d.outbox.front().size() <= limit)) {
    auto msg = std::move(d.outbox.front());
    d.outbox.pop_front();
    d.outboxBytes -= msg.size();
    sent += msg.size();
    // A lost message has already left the buffer and counted towards the limit, so to the sender
    // it looks sent.
    if (d.dropNext > 0) {
      --d.dropNext;
      continue;
    }
    if (peer) postMessage(peer, std::move(msg));
  }
  // With threshold 100, going from 150 to 90 reports true, while 100 to 0 reports false because
  // the amount was not above it.
  return before > d.threshold && d.buffered() <= d.threshold;
}

void postPump(const std::shared_ptr<DcState>& d, std::uint64_t limit, bool force) {
  d->exec->post([d, limit, force] {
    bool low = false;
    {
      std::lock_guard lk(d->net->mu);
      // Judged when the task runs, not when it was posted: a channel closed or held in between
      // sends nothing here. force is how drain() gets past a hold.
      if (d->state != ChannelState::Open || (d->held && !force)) return;
      low = sendBuffered(*d, limit);
    }
    if (low) d->events.bufferedAmountLow();
  });
}

// The channel's owner closes it: buffered messages still go out first (as a real
// stack finishes sending before it resets the stream), then the peer's end closes.
void closeLocally(DcState& d) {
  if (d.state == ChannelState::Closed) return;
  if (d.state == ChannelState::Open) sendBuffered(d, UINT64_MAX);
  d.state = ChannelState::Closed;
  // The closed event is queued behind the messages just posted, so the peer reads them first. This
  // end gets no event; the callers silence it.
  if (auto peer = d.peer.lock(); peer && peer->state != ChannelState::Closed) {
    peer->state = ChannelState::Closed;
    peer->exec->post([peer] { peer->events.closed(); });
  }
}

// The channel dies under us (failed transport): nothing more goes out.
void closeBroken(const std::shared_ptr<DcState>& d) {
  // Touches this end alone; unlike closeLocally it drops the buffer and reports the close to its
  // own callbacks.
  if (d->state == ChannelState::Closed) return;
  d->state = ChannelState::Closed;
  d->outbox.clear();
  d->outboxBytes = 0;
  d->exec->post([d] { d->events.closed(); });
}

// Pairs channel `ch` of `owner` with a new channel on `other`, announces it there and
// opens both ends.
void openPair(const std::shared_ptr<DcState>& ch, const std::shared_ptr<PcState>& other) {
  if (ch->state != ChannelState::Connecting) return;
  auto cp = std::make_shared<DcState>(other->net, other->exec, ch->label);
  cp->peer = ch;
  ch->peer = cp;
  other->channels.push_back(cp);
  ch->state = ChannelState::Open;
  cp->state = ChannelState::Open;
  ch->exec->post([ch] { ch->events.open(); });
  // The handle is made on the callback thread: dropping it closes the channel, which
  // takes net->mu, so it must never die while that lock is held.
  other->exec->post([other, cp] {
    auto handle = std::make_shared<FakeDataChannel>(cp);
    std::function<void(std::shared_ptr<DataChannel>)> cb;
    {
      std::lock_guard lk(other->net->mu);
      cp->handle = handle;
      if (!other->closed) cb = other->cbs.onDataChannel;
    }
    // If the callback keeps no copy, the handle dies with this task and its destructor closes the
    // channel.
    if (cb) cb(handle);
  });
  // Queued behind the announcement, so onDataChannel runs before the new end's open event.
  other->exec->post([cp] { cp->events.open(); });
  if (!ch->outbox.empty() && !ch->held) postPump(ch, UINT64_MAX, false);
}

// Connects `a` with its peer once both have both descriptions and one knows a
// candidate of the other.
void tryConnect(NetState& net, const std::shared_ptr<PcState>& a) {
  auto ready = [](const PcState& p) {
    return !p.closed && !p.connected && p.sig == Signaling::Stable && p.local && p.hasRemote;
  };
  // Callers try after each step that may complete the conditions, so returning here is normal and
  // a later call finds the pair ready. A description from another network stops here by its token.
  if (!ready(*a) || a->remoteNet != net.token) return;
  auto it = net.pcs.find(a->remoteId);
  if (it == net.pcs.end()) return;
  auto b = it->second.lock();
  if (!b || !ready(*b) || b->remoteNet != net.token || b->remoteId != a->id) return;
  if (!a->haveCandidateOfPeer && !b->haveCandidateOfPeer) return;
  // Without a data section in the offer there is no transport to connect.
  if (!(a->localHasData && a->remoteHasData)) return;
  // Set before the channels open and never reset, so ready() turns false and a pair is joined
  // once.
  a->connected = b->connected = true;
  reportState(a, PeerState::Connected);
  reportState(b, PeerState::Connected);
  for (auto& ch : std::vector(a->channels)) openPair(ch, b);
  // b's list now also holds the ends just made for a's channels; they already have a peer and are
  // skipped.
  for (auto& ch : std::vector(b->channels)) {
    if (!ch->peer.lock()) openPair(ch, a);
  }
}

void acceptCandidate(NetState& net, const std::shared_ptr<PcState>& pc, const Candidate& c) {
  // A candidate with another ufrag is ignored without an error, so one left from an earlier
  // connection does not join this pair.
  if (candidateUfrag(c) == pc->remoteUfrag) {
    pc->haveCandidateOfPeer = true;
    tryConnect(net, pc);
  }
}

}  // namespace
}  // namespace fake_detail

using namespace fake_detail;

// ---- FakeNetwork, FakeFactory ----

FakeNetwork::FakeNetwork() : state_(std::make_shared<NetState>()) {}

// Without a given network the factory gets one of its own, so its connections can meet just one
// another.
FakeFactory::FakeFactory() : FakeFactory(FakeNetwork()) {}

FakeFactory::FakeFactory(FakeNetwork net) : net_(std::move(net)), exec_(std::make_shared<Executor>()) {}

FakeFactory::~FakeFactory() {
  // Closed while the executor still runs, because close() waits on it; peerConnections() has
  // released mu_ by then.
  for (auto& pc : peerConnections()) pc->close();
  exec_->stop();
}

Result<std::shared_ptr<PeerConnection>> FakeFactory::createPeerConnection(PeerConnection::Callbacks cbs) {
  // The lock order is the factory's mu_ first, then net.mu.
  std::lock_guard lk(mu_);
  if (failCreate_) return fail("rtc: create peer connection: refused by the test");
  auto& net = *net_.state_;
  std::shared_ptr<PcState> st;
  {
    std::lock_guard nl(net.mu);
    // The id comes from the network, not the factory, so connections of factories sharing a
    // network stay distinct.
    st = std::make_shared<PcState>(net_.state_, exec_, net.nextId++, std::move(cbs));
    st->fingerprint = madeUpFingerprint();
    net.pcs[st->id] = st;
  }
  auto pc = std::make_shared<FakePeerConnection>(st);
  made_.push_back(pc);
  return pc;
}

void FakeFactory::failCreate(bool f) {
  std::lock_guard lk(mu_);
  failCreate_ = f;
}

std::vector<std::shared_ptr<FakePeerConnection>> FakeFactory::peerConnections() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<FakePeerConnection>> out;
  for (auto& w : made_) {
    if (auto p = w.lock()) out.push_back(std::move(p));
  }
  return out;
}

void FakeFactory::settle() { exec_->settle(); }

bool FakeFactory::onCallbackThread() const { return exec_->isCurrent(); }

// ---- FakePeerConnection ----

FakePeerConnection::FakePeerConnection(std::shared_ptr<PcState> st) : st_(std::move(st)) {}

FakePeerConnection::~FakePeerConnection() { close(); }

Result<std::shared_ptr<DataChannel>> FakePeerConnection::createDataChannel(const std::string& label) {
  if (st_->exec->isCurrent()) return fail(ErrCallbackThread);
  auto dc = std::make_shared<DcState>(st_->net, st_->exec, label);
  // Made before lk, so it is destroyed after lk is released: on the closed path its destructor
  // takes net->mu itself.
  auto handle = std::make_shared<FakeDataChannel>(dc);
  std::lock_guard lk(st_->net->mu);
  if (st_->closed) return fail("rtc: create data channel: peer connection closed");
  dc->handle = handle;
  st_->channels.push_back(dc);
  // On a connected pair the channel opens at once; before that it stays Connecting until
  // tryConnect succeeds.
  if (st_->connected) {
    if (auto it = st_->net->pcs.find(st_->remoteId); it != st_->net->pcs.end()) {
      if (auto other = it->second.lock(); other && !other->closed) openPair(dc, other);
    }
  }
  return handle;
}

Result<Description> FakePeerConnection::createOffer() { return createDescription(true); }
Result<Description> FakePeerConnection::createAnswer() { return createDescription(false); }

Result<Description> FakePeerConnection::createDescription(bool offer) {
  const char* what = offer ? "rtc: create offer" : "rtc: create answer";
  if (st_->exec->isCurrent()) return failWrap(what, Error(ErrCallbackThread));
  auto& net = *st_->net;
  std::lock_guard lk(net.mu);
  auto& s = *st_;
  if (s.closed) return failWrap(what, Error("peer connection closed"));
  // An offer may be repeated until its answer is applied; after that hasRemote is set and a new
  // one is refused.
  if (offer && !(s.sig == Signaling::HaveLocalOffer || (s.sig == Signaling::Stable && !s.hasRemote))) {
    return failWrap(what, Error("called in the wrong state (the fake does not renegotiate)"));
  }
  if (!offer && s.sig != Signaling::HaveRemoteOffer) return failWrap(what, Error("called in the wrong state"));
  // An offer has a data section only if a channel already exists, and tryConnect needs one on both
  // sides, so createDataChannel has to come before createOffer. An answer mirrors the offer.
  const bool data = offer ? !s.channels.empty() : s.remoteHasData;
  std::string t = "v=0\r\no=- " + std::to_string(s.id) + " 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  // Written as token/id, for instance 99/3; setRemoteDescription finds the peer by it.
  t += "a=x-fake-peer:" + std::to_string(net.token) + "/" + std::to_string(s.id) + "\r\n";
  if (data) {
    t += "a=group:BUNDLE 0\r\n";
    t += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
    t += "a=ice-ufrag:" + s.ufrag + "\r\na=ice-pwd:fakefakefakefakefakefake\r\n";
    t += "a=fingerprint:sha-256 " + s.fingerprint + "\r\n";
    t += offer ? "a=setup:actpass\r\n" : "a=setup:active\r\n";
    t += "a=mid:0\r\na=sctp-port:5000\r\na=max-message-size:" + std::to_string(maxMessageSize) + "\r\n";
  }
  s.local = Description{offer ? "offer" : "answer", t};
  s.localHasData = data;
  if (offer) {
    s.sig = Signaling::HaveLocalOffer;
  } else {
    s.sig = Signaling::Stable;
    reportState(st_, PeerState::Connecting);
  }
  // A repeated offer does not announce the candidate again. If the first offer had no channel, the
  // candidate waits for an offer that has one.
  if (data && !s.gathered) {
    s.gathered = true;
    Candidate c{candidateLine(s), "0", 0, s.ufrag};
    s.exec->post([st = st_, c] {
      std::function<void(const Candidate&)> cb;
      {
        std::lock_guard lk(st->net->mu);
        if (st->closed) return;
        cb = st->cbs.onLocalCandidate;
      }
      if (cb) cb(c);
    });
  }
  if (!offer) tryConnect(net, st_);
  return *s.local;
}

Status FakePeerConnection::setRemoteDescription(const Description& d) {
  constexpr std::string_view what = "rtc: set remote description";
  if (st_->exec->isCurrent()) return failWrap(what, Error(ErrCallbackThread));
  const bool offer = d.type == "offer";
  if (!offer && d.type != "answer") return failWrap(what, Error("unsupported type \"" + d.type + "\""));
  std::string peerTag = attribute(d.sdp, "x-fake-peer");
  auto slash = peerTag.find('/');
  if (!d.sdp.starts_with("v=0") || slash == std::string::npos) {
    return failWrap(what, Error("not a description of the fake backend"));
  }
  std::uint64_t peerNet = 0, peerId = 0;
  // std::stoull throws on text without a number and on overflow; both become an error here, before
  // any state is touched.
  try {
    peerNet = std::stoull(peerTag.substr(0, slash));
    peerId = std::stoull(peerTag.substr(slash + 1));
  } catch (const std::exception&) {
    return failWrap(what, Error("malformed fake peer tag"));
  }
  auto& net = *st_->net;
  std::lock_guard lk(net.mu);
  auto& s = *st_;
  if (s.closed) return failWrap(what, Error("peer connection closed"));
  // Accepted by a connection with neither description, so an end that has made its own offer
  // refuses the other's.
  if (offer && !(s.sig == Signaling::Stable && !s.hasRemote && !s.local)) {
    return failWrap(what, Error("offer in the wrong state"));
  }
  if (!offer && s.sig != Signaling::HaveLocalOffer) return failWrap(what, Error("answer in the wrong state"));
  s.hasRemote = true;
  s.remoteNet = peerNet;
  s.remoteId = peerId;
  s.remoteHasData = d.sdp.find("\nm=application ") != std::string::npos;
  s.remoteUfrag = attribute(d.sdp, "ice-ufrag");
  s.remoteFingerprint = sdp::sha256Fingerprint(d.sdp);
  // localDescription() puts the candidate into the text, so passing that on can connect without a
  // separate candidate.
  if (d.sdp.find("\na=candidate:") != std::string::npos) s.haveCandidateOfPeer = true;
  if (offer) {
    s.sig = Signaling::HaveRemoteOffer;
  } else {
    s.sig = Signaling::Stable;
    reportState(st_, PeerState::Connecting);
  }
  // Has to follow the setting of remoteUfrag, which acceptCandidate compares with.
  auto early = std::exchange(s.earlyCandidates, {});
  for (auto& c : early) acceptCandidate(net, st_, c);
  // In the usual exchange the offerer gets here last, with the answer, and both ends are then
  // stable.
  tryConnect(net, st_);
  return ok();
}

Status FakePeerConnection::addRemoteCandidate(const Candidate& c) {
  constexpr std::string_view what = "rtc: add remote candidate";
  if (st_->exec->isCurrent()) return failWrap(what, Error(ErrCallbackThread));
  // An empty candidate marks the end of candidates and needs no action.
  if (c.candidate.empty()) return ok();
  if (!c.candidate.starts_with("candidate:")) return failWrap(what, Error("malformed candidate"));
  auto& net = *st_->net;
  std::lock_guard lk(net.mu);
  auto& s = *st_;
  if (s.closed) return failWrap(what, Error("peer connection closed"));
  // Recorded for remoteCandidates() even if its ufrag turns out not to match.
  s.remoteCandidates.push_back(c);
  if (!s.hasRemote) {
    s.earlyCandidates.push_back(c);
    return ok();
  }
  acceptCandidate(net, st_, c);
  return ok();
}

std::optional<Description> FakePeerConnection::localDescription() const {
  std::lock_guard lk(st_->net->mu);
  if (!st_->local) return std::nullopt;
  auto d = *st_->local;
  // Added once gathered is set, which may be before onLocalCandidate has run; the text returned by
  // createOffer lacks it.
  if (st_->gathered) d.sdp += "a=" + candidateLine(*st_) + "\r\n";
  return d;
}

bool FakePeerConnection::hasRemoteDescription() const {
  std::lock_guard lk(st_->net->mu);
  return st_->hasRemote;
}

bool FakePeerConnection::signalingStable() const {
  std::lock_guard lk(st_->net->mu);
  return st_->sig == Signaling::Stable;
}

PeerState FakePeerConnection::state() const {
  std::lock_guard lk(st_->net->mu);
  return st_->closed ? PeerState::Closed : st_->state;
}

std::string FakePeerConnection::localFingerprint() const {
  std::lock_guard lk(st_->net->mu);
  return st_->local && st_->localHasData ? st_->fingerprint : std::string();
}

std::string FakePeerConnection::remoteFingerprint() const {
  std::lock_guard lk(st_->net->mu);
  return st_->remoteFingerprint;
}

std::string FakePeerConnection::failureReason() const {
  std::lock_guard lk(st_->net->mu);
  return st_->failureReason;
}

// Reports no Closed state to its own callbacks and leaves the other end's connection state alone;
// that end notices through its channels' closed events. A second call returns at once.
void FakePeerConnection::close() {
  PeerConnection::Callbacks cbs;
  std::vector<std::shared_ptr<DcState>> channels;
  {
    std::lock_guard lk(st_->net->mu);
    if (st_->closed) return;
    st_->closed = true;
    st_->state = PeerState::Closed;
    st_->net->pcs.erase(st_->id);
    cbs = std::move(st_->cbs);
    // A moved-from std::function has an unspecified value, so the member is emptied explicitly.
    st_->cbs = {};
    channels = st_->channels;
    for (auto& ch : channels) closeLocally(*ch);
  }
  for (auto& ch : channels) ch->events.silence();
  // Waits for a callback that was copied before closed was set; on the callback thread settle()
  // returns at once.
  st_->exec->settle();
  // `cbs` is released here, outside every lock.
}

void FakePeerConnection::setFingerprint(std::string fp) {
  std::lock_guard lk(st_->net->mu);
  // Affects descriptions made from now on; one already handed out keeps the old value.
  st_->fingerprint = std::move(fp);
}

void FakePeerConnection::setState(PeerState s, std::string reason) {
  std::lock_guard lk(st_->net->mu);
  if (st_->closed) return;
  if (!reason.empty()) st_->failureReason = std::move(reason);
  reportState(st_, s);
  // The closed flag stays unset even for Closed, so the connection's callbacks still run.
  if (s == PeerState::Failed || s == PeerState::Closed) {
    for (auto& ch : st_->channels) closeBroken(ch);
  }
}

std::vector<Candidate> FakePeerConnection::remoteCandidates() const {
  std::lock_guard lk(st_->net->mu);
  return st_->remoteCandidates;
}

std::vector<std::shared_ptr<FakeDataChannel>> FakePeerConnection::dataChannels() const {
  std::lock_guard lk(st_->net->mu);
  std::vector<std::shared_ptr<FakeDataChannel>> out;
  for (auto& ch : st_->channels) {
    // A channel opened by the peer appears here once the callback thread has made its handle.
    if (auto h = ch->handle.lock()) out.push_back(std::move(h));
  }
  return out;
}

// ---- FakeDataChannel ----

FakeDataChannel::FakeDataChannel(std::shared_ptr<DcState> st) : st_(std::move(st)) {}

FakeDataChannel::~FakeDataChannel() { close(); }

void FakeDataChannel::setCallbacks(Callbacks cbs) {
  if (st_->events.install(std::move(cbs))) {
    // flush() has to run on the callback thread, behind the tasks already queued there.
    st_->exec->post([st = st_] { st->events.flush(); });
  }
}

std::string FakeDataChannel::label() const { return st_->label; }

ChannelState FakeDataChannel::state() const {
  std::lock_guard lk(st_->net->mu);
  return st_->state;
}

std::uint64_t FakeDataChannel::bufferedAmount() const {
  std::lock_guard lk(st_->net->mu);
  return st_->buffered();
}

void FakeDataChannel::setBufferedAmountLowThreshold(std::uint64_t bytes) {
  std::lock_guard lk(st_->net->mu);
  st_->threshold = bytes;
}

Status FakeDataChannel::send(std::span<const std::uint8_t> data) {
  if (data.size() > maxMessageSize) return fail(ErrMessageTooLarge);
  if (st_->exec->isCurrent()) return fail(ErrCallbackThread);
  std::lock_guard lk(st_->net->mu);
  auto& d = *st_;
  if (d.state != ChannelState::Open) return fail(ErrChannelClosed);
  // extra counts too, so the buffer can be filled without sending. A total of exactly
  // maxBufferedAmount still passes.
  if (d.buffered() + data.size() > maxBufferedAmount) return fail(ErrSendBufferFull);
  d.outbox.emplace_back(data.begin(), data.end());
  d.outboxBytes += data.size();
  // While held, the message waits in the outbox for holdSends(false) or drain().
  if (!d.held) postPump(st_, UINT64_MAX, false);
  return ok();
}

void FakeDataChannel::close() {
  {
    std::lock_guard lk(st_->net->mu);
    closeLocally(*st_);
  }
  // Called after the lock is released: silence() destroys callbacks, and what they hold may take
  // net->mu.
  st_->events.silence();
  st_->exec->settle();
}

void FakeDataChannel::holdSends(bool hold) {
  std::lock_guard lk(st_->net->mu);
  st_->held = hold;
  if (!hold && !st_->outbox.empty()) postPump(st_, UINT64_MAX, false);
}

void FakeDataChannel::drain(std::uint64_t bytes) {
  std::lock_guard lk(st_->net->mu);
  // Even 0 lets one message go, as sendBuffered does not stop before the first.
  postPump(st_, bytes, true);
}

void FakeDataChannel::setExtraBufferedAmount(std::uint64_t bytes) {
  std::lock_guard lk(st_->net->mu);
  auto& d = *st_;
  const std::uint64_t before = d.buffered();
  d.extra = bytes;
  // Lowering extra from 500 to 0 on an empty outbox with threshold 100 signals low; raising it
  // never does.
  if (d.state == ChannelState::Open && before > d.threshold && d.buffered() <= d.threshold) {
    d.exec->post([st = st_] { st->events.bufferedAmountLow(); });
  }
}

void FakeDataChannel::dropNextSends(std::size_t n) {
  std::lock_guard lk(st_->net->mu);
  // Adds up: calls with 1 and 2 lose the next three messages.
  st_->dropNext += n;
}

void FakeDataChannel::inject(std::span<const std::uint8_t> data) {
  std::lock_guard lk(st_->net->mu);
  // Arrives as if the peer had sent it, with no check of this end's state; ChannelEvents still
  // drops it after a close event.
  postMessage(st_, std::vector<std::uint8_t>(data.begin(), data.end()));
}

void FakeDataChannel::closeRemotely() {
  std::shared_ptr<DcState> peer;
  {
    std::lock_guard lk(st_->net->mu);
    if (st_->state == ChannelState::Closed) return;
    peer = st_->peer.lock();
    // What the peer had buffered arrives before the closed event posted below, while this end's
    // own unsent messages are discarded.
    if (peer && peer->state == ChannelState::Open) sendBuffered(*peer, UINT64_MAX);
    if (peer) peer->state = ChannelState::Closed;
    st_->state = ChannelState::Closed;
    st_->outbox.clear();
    st_->outboxBytes = 0;
    st_->exec->post([st = st_] { st->events.closed(); });
  }
  // The peer's owner "closed" it: its callbacks stop like after its own close().
  if (peer) peer->events.silence();
}

}  // namespace kivo::mesh::rtc

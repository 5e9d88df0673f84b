// Sessions over the in-memory WebRTC fake and signaling relay: negotiation, pairing,
// frames in order, flow control, the ways a session ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "mesh/pairsecret.hpp"
#include "mesh/rtc/fake.hpp"
#include "mesh/sdp_identity.hpp"
#include "mesh/session.hpp"
#include "fake_signal.hpp"

namespace kivo::mesh {
namespace {

using namespace std::chrono_literals;
using testing::FakeSignal;

const std::string storage = "0123456789abcdef0123456789abcdef";

// Records what a session reports; optionally sends frames the moment it is connected.
class Recorder final : public Events {
 public:
  void OnConnected(const std::shared_ptr<Peer>& peer) override {
    {
      std::lock_guard lk(mu_);
      log_.push_back("connected");
      peer_ = peer;
    }
    cv_.notify_all();
    for (const auto& f : sendOnConnect) {
      auto st = peer->Send({reinterpret_cast<const std::uint8_t*>(f.data()), f.size()});
      EXPECT_TRUE(st) << st.error().message();
    }
  }
  void OnDisconnected(const std::string&) override {
    {
      std::lock_guard lk(mu_);
      log_.push_back("disconnected");
    }
    cv_.notify_all();
  }
  void OnFrame(const std::string&, std::span<const std::uint8_t> frame) override {
    if (blockFrames) std::this_thread::sleep_for(50ms);
    {
      std::lock_guard lk(mu_);
      log_.emplace_back(frame.begin(), frame.end());
    }
    cv_.notify_all();
  }

  void OnPeerRestarted(const std::string&, const std::string& offerSdp, const Peer*) override {
    {
      std::lock_guard lk(mu_);
      log_.push_back(offerSdp.empty() ? "restarted: offer requested" : "restarted: offered");
      restartOffer_ = offerSdp;
    }
    cv_.notify_all();
  }

  bool waitFor(const std::string& entry, std::chrono::milliseconds d = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return std::find(log_.begin(), log_.end(), entry) != log_.end(); });
  }
  std::vector<std::string> log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  std::shared_ptr<Peer> peer() {
    std::lock_guard lk(mu_);
    return peer_;
  }
  std::string restartOffer() {
    std::lock_guard lk(mu_);
    return restartOffer_;
  }

  std::vector<std::string> sendOnConnect;
  std::atomic<bool> blockFrames{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  std::shared_ptr<Peer> peer_;
  std::string restartOffer_;
};

SessionTimings fast() {
  SessionTimings t;
  t.offerRepeat = 100ms;
  t.connectLimit = 5s;
  t.dataChannelWait = 5s;
  t.pairingLimit = 5s;
  t.signalingWait = 1s;
  return t;
}

// One end: its fake stack, link, sink and session, run on a thread of its own.
struct End {
  End(FakeSignal& sig, rtc::FakeNetwork net, std::string id, std::string remote, std::string storageSecret,
      CancelToken root, SessionTimings t = fast(), std::string initialOffer = "")
      : factory(std::make_shared<rtc::FakeFactory>(net)), link(sig.link(id)) {
    ConnectParams p;
    p.RemoteNodeID = remote;
    p.Role = id < remote ? "offer" : "answer";
    p.Local = {id, id, 0};
    p.StorageSecret = storageSecret;
    p.PairSecret = DerivePairingSecret(storageSecret, id, remote);
    p.Sink = &sink;
    p.InitialOffer = std::move(initialOffer);
    session = Session::Create(p, link, factory, root, t);
  }
  ~End() {
    session->Disconnect();
    if (task.joinable()) task.join();
  }
  void start() {
    task = std::thread([this] {
      auto st = session->Connect();
      std::lock_guard lk(mu);
      result = st ? "" : st.error().message();
      ended = true;
    });
  }
  std::string waitEnd(std::chrono::milliseconds d = 10s) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu);
        if (ended) return result;
      }
      std::this_thread::sleep_for(10ms);
    }
    return "<still running>";
  }
  std::shared_ptr<rtc::FakeDataChannel> channel() {
    auto pcs = factory->peerConnections();
    if (pcs.empty()) return nullptr;
    auto dcs = pcs.back()->dataChannels();
    return dcs.empty() ? nullptr : dcs.front();
  }

  std::shared_ptr<rtc::FakeFactory> factory;
  std::shared_ptr<FakeSignal::Node> link;
  Recorder sink;
  std::shared_ptr<Session> session;
  std::thread task;
  std::mutex mu;
  bool ended = false;
  std::string result;
};

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct SessionTest : ::testing::Test {
  FakeSignal sig;
  rtc::FakeNetwork net;
  DeadlineTimers timers;  // declared before every token that may register with it
  CancelToken root = CancelToken::make(timers);
  void TearDown() override { root.cancel(); }
};

TEST_F(SessionTest, PairsAndCarriesFramesInOrderBothWays) {
  End a(sig, net, "node-a", "node-b", storage, root);
  End b(sig, net, "node-b", "node-a", storage, root);
  // A sends at once when paired: B must not lose those frames if it is still pairing.
  a.sink.sendOnConnect = {"f1", "f2", "f3"};
  b.sink.sendOnConnect = {"g1"};
  a.start();
  b.start();
  ASSERT_TRUE(a.sink.waitFor("g1"));
  ASSERT_TRUE(b.sink.waitFor("f3"));
  EXPECT_EQ(b.sink.log(), (std::vector<std::string>{"connected", "f1", "f2", "f3"}));
  EXPECT_EQ(a.sink.log(), (std::vector<std::string>{"connected", "g1"}));
  auto st = a.session->Status();
  EXPECT_EQ(st.state, "connected");
  EXPECT_EQ(st.handshake, "done");
  EXPECT_EQ(a.session->Secret(), DerivePairingSecret(storage, "node-a", "node-b"));
  EXPECT_EQ(a.session->NodeID(), "node-b");

  // Too large a frame is refused before it reaches the channel, which stays usable.
  std::string big(rtc::maxMessageSize + 1, 'x');
  auto refused = a.sink.peer()->Send(bytesOf(big));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(rtc::ErrMessageTooLarge));
  std::string max(rtc::maxMessageSize, 'y');
  ASSERT_TRUE(a.sink.peer()->Send(bytesOf(max)));
  ASSERT_TRUE(a.sink.peer()->Send(bytesOf("after")));
  EXPECT_TRUE(b.sink.waitFor("after"));
}

TEST_F(SessionTest, SendBeforePairingFails) {
  End a(sig, net, "node-a", "node-b", storage, root);
  auto st = a.session->Send(bytesOf("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "handshake not complete");
}

TEST_F(SessionTest, OtherStorageSecretIsRefusedOnBothEnds) {
  End a(sig, net, "node-a", "node-b", storage, root);
  End b(sig, net, "node-b", "node-a", "ffffffffffffffffffffffffffffffff", root);
  a.start();
  b.start();
  EXPECT_EQ(a.waitEnd(), "storage verify failed");
  EXPECT_NE(b.waitEnd(), "<still running>");
  EXPECT_EQ(a.session->Status().state, "failed");
  EXPECT_EQ(a.session->Status().handshake, "failed");
  EXPECT_EQ(a.sink.log(), std::vector<std::string>{});  // never connected, never disconnected
}

TEST_F(SessionTest, LostAnswerIsSentAgainForTheRepeatedOffer) {
  std::atomic<int> answers{0};
  sig.setFilter([&](const signaling::Envelope& e) {
    return !(e.type == "answer" && !e.sdp.empty() && answers++ == 0);
  });
  End a(sig, net, "node-a", "node-b", storage, root);
  End b(sig, net, "node-b", "node-a", storage, root);
  a.start();
  b.start();
  EXPECT_TRUE(a.sink.waitFor("connected"));
  EXPECT_TRUE(b.sink.waitFor("connected"));
  EXPECT_GE(answers.load(), 2);
}

// A node restarted within seconds: its peer still holds the session of the old process
// when the new one's offer arrives. The old session ends at once (reporting its end
// before the restart), and its successor answers the handed-over offer, although the
// new offerer never repeats it.
TEST_F(SessionTest, OfferFromANewConnectionOfThePeerEndsTheAnsweringSession) {
  End a(sig, net, "node-a", "node-b", storage, root);
  End b(sig, net, "node-b", "node-a", storage, root);
  a.start();
  b.start();
  ASSERT_TRUE(b.sink.waitFor("connected"));
  std::string staleUfrag = sdpIdentity(a.factory->peerConnections().back()->localDescription()->sdp).ufrag;
  ASSERT_FALSE(staleUfrag.empty());

  // Only the new offerer's first offer gets through: the successor can only answer the
  // one handed over.
  std::atomic<int> newOffers{0};
  sig.setFilter([&](const signaling::Envelope& e) { return !(e.type == "offer" && newOffers++ > 0); });
  End a2(sig, net, "node-a", "node-b", storage, root);  // the restarted node takes over A's route
  a2.start();
  ASSERT_TRUE(b.sink.waitFor("restarted: offered"));
  EXPECT_EQ(b.waitEnd(), "context canceled");
  EXPECT_EQ(b.sink.log(), (std::vector<std::string>{"connected", "disconnected", "restarted: offered"}));

  End b2(sig, net, "node-b", "node-a", storage, root, fast(), b.sink.restartOffer());
  b2.start();
  ASSERT_TRUE(a2.sink.waitFor("connected"));
  ASSERT_TRUE(b2.sink.waitFor("connected"));

  // A candidate of the old connection still in flight is dropped, not added.
  signaling::Envelope ice;
  ice.type = "ice";
  ice.toNodeID = "node-b";
  ice.ice = signaling::IceCandidate{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, staleUfrag};
  (void)a.link->Send(ice);
  sig.settle();
  for (const auto& c : b2.factory->peerConnections().back()->remoteCandidates()) {
    EXPECT_NE(c.usernameFragment, staleUfrag);
  }
  // The peer's repeated offer of the current connection is no restart.
  auto repeat = a2.factory->peerConnections().back()->localDescription();
  signaling::Envelope offer;
  offer.type = "offer";
  offer.toNodeID = "node-b";
  offer.sdp = repeat->sdp;
  sig.setFilter(nullptr);
  (void)a2.link->Send(offer);
  sig.settle();
  EXPECT_EQ(b2.session->Status().state, "connected");
  EXPECT_EQ(b2.sink.log(), std::vector<std::string>{"connected"});
}

// The answering node restarted: its new session asks for an offer, and the offerer,
// still holding the old connection, ends that session instead of waiting for it to
// time out.
TEST_F(SessionTest, NewAnsweringSessionOfThePeerEndsTheOfferingSession) {
  End a(sig, net, "node-a", "node-b", storage, root);
  End b(sig, net, "node-b", "node-a", storage, root);
  a.start();
  b.start();
  ASSERT_TRUE(a.sink.waitFor("connected"));
  End b2(sig, net, "node-b", "node-a", storage, root);
  b2.start();
  ASSERT_TRUE(a.sink.waitFor("restarted: offer requested"));
  EXPECT_EQ(a.waitEnd(), "context canceled");
  EXPECT_EQ(a.sink.log(), (std::vector<std::string>{"connected", "disconnected", "restarted: offer requested"}));

  End a2(sig, net, "node-a", "node-b", storage, root);
  a2.start();
  ASSERT_TRUE(a2.sink.waitFor("connected"));
  ASSERT_TRUE(b2.sink.waitFor("connected"));
}

TEST_F(SessionTest, FlowControlWaitsForTheDrainAndFailsWhenTheChannelCloses) {
  End a(sig, net, "node-a", "node-b", storage, root);
  End b(sig, net, "node-b", "node-a", storage, root);
  a.start();
  b.start();
  ASSERT_TRUE(a.sink.waitFor("connected"));
  auto dc = a.channel();
  ASSERT_TRUE(dc);
  dc->setExtraBufferedAmount(5 * 1024 * 1024);

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    auto st = a.session->Send(bytesOf("bulk"));
    EXPECT_TRUE(st) << st.error().message();
    sent = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(sent.load());
  // Control frames may pass a bulk frame that waits.
  ASSERT_TRUE(a.session->Send(bytesOf("control"), Lane::Control));
  dc->setExtraBufferedAmount(1024 * 1024);  // the low threshold: the sender resumes
  sender.join();
  EXPECT_TRUE(b.sink.waitFor("bulk"));
  EXPECT_EQ(b.sink.log(), (std::vector<std::string>{"connected", "control", "bulk"}));

  dc->setExtraBufferedAmount(6 * 1024 * 1024);
  std::thread waiter([&] {
    auto st = a.session->Send(bytesOf("never"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "data channel not open");
  });
  std::this_thread::sleep_for(100ms);
  dc->closeRemotely();
  waiter.join();
  EXPECT_EQ(a.waitEnd(), "context canceled");
  EXPECT_EQ(a.session->Status().state, "disconnected");
  EXPECT_EQ(a.session->Status().handshake, "done");
}

TEST_F(SessionTest, PeerConnectionFailureAfterPairingDisconnectsOnce) {
  End a(sig, net, "node-a", "node-b", storage, root);
  End b(sig, net, "node-b", "node-a", storage, root);
  a.start();
  b.start();
  ASSERT_TRUE(a.sink.waitFor("connected"));
  a.factory->peerConnections().back()->setState(rtc::PeerState::Failed);
  EXPECT_EQ(a.waitEnd(), "context canceled");
  EXPECT_EQ(a.session->Status().state, "disconnected");
  EXPECT_EQ(a.sink.log(), (std::vector<std::string>{"connected", "disconnected"}));
  // A broken transport fails on the peer's side too, in its own time.
  b.factory->peerConnections().back()->setState(rtc::PeerState::Failed);
  EXPECT_EQ(b.waitEnd(), "context canceled");
}

TEST_F(SessionTest, AConnectionThatFailsBeforePairingKeepsItsReason) {
  // The peer's certificate did not match its fingerprint, say: the status shows why,
  // not only that the session was cancelled.
  End a(sig, net, "node-a", "node-b", storage, root);
  a.start();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (a.factory->peerConnections().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(a.factory->peerConnections().empty());
  const std::string reason = "rtc: DTLS peer certificate AA does not match the fingerprint BB of its description";
  a.factory->peerConnections().back()->setState(rtc::PeerState::Failed, reason);
  EXPECT_EQ(a.waitEnd(), "context canceled");
  EXPECT_EQ(a.session->Status().state, "failed");
  EXPECT_EQ(a.session->Status().errMsg, reason);
}

TEST_F(SessionTest, DisconnectBeforeConnectEndsForGood) {
  End a(sig, net, "node-a", "node-b", storage, root);
  a.session->Disconnect();
  EXPECT_EQ(a.sink.log(), std::vector<std::string>{"disconnected"});
  a.start();
  EXPECT_EQ(a.waitEnd(), "context canceled");
  EXPECT_EQ(a.sink.log(), std::vector<std::string>{"disconnected"});  // once only
  EXPECT_TRUE(a.factory->peerConnections().empty());
}

TEST_F(SessionTest, ConnectTwiceIsRefused) {
  End a(sig, net, "node-a", "node-b", storage, root);
  a.start();
  // The first Connect runs on the End's thread: wait until it is under way.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (a.session->Status().state != "connecting" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(a.session->Status().state, "connecting");
  auto st = a.session->Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "already connecting or connected");
}

TEST_F(SessionTest, InboundFloodEndsTheSession) {
  auto t = fast();
  t.inboundLimit = 16 * 1024;
  End a(sig, net, "node-a", "node-b", storage, root);
  End b(sig, net, "node-b", "node-a", storage, root, t);
  b.sink.blockFrames = true;  // B's worker is slow: its queue fills
  a.start();
  b.start();
  ASSERT_TRUE(a.sink.waitFor("connected"));
  ASSERT_TRUE(b.sink.waitFor("connected"));
  std::string chunk(4096, 'z');
  for (int i = 0; i < 64; ++i) {
    if (!a.session->Send(bytesOf(chunk))) break;
  }
  EXPECT_EQ(b.waitEnd(), "context canceled");
  EXPECT_EQ(b.session->Status().state, "disconnected");
}

}  // namespace
}  // namespace kivo::mesh

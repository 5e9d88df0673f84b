// The rtc interface's contract, checked against every backend: the in-memory fake the
// session tests rely on, the native stack and our own composition (over loopback only).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mesh/rtc/fake.hpp"
#include "mesh/rtc/native.hpp"
#include "mesh/rtc/own.hpp"

namespace kivo::mesh::rtc {
namespace {

using namespace std::chrono_literals;

// What the callbacks of one end saw; everything is handed to the test thread, which
// alone calls back into the stack (the callback thread must not).
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Candidate> candidates;
  std::vector<std::shared_ptr<DataChannel>> remoteChannels;
  std::vector<std::string> messages;
  std::vector<PeerState> states;
  bool open = false;
  bool closed = false;
  int lowEvents = 0;

  template <typename F>
  void update(F f) {
    {
      std::lock_guard lk(mu);
      f();
    }
    cv.notify_all();
  }
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds d = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, pred);
  }
};

DataChannel::Callbacks channelCallbacks(Inbox& in) {
  DataChannel::Callbacks cbs;
  cbs.onOpen = [&in] { in.update([&] { in.open = true; }); };
  cbs.onClose = [&in] { in.update([&] { in.closed = true; }); };
  cbs.onMessage = [&in](std::span<const std::uint8_t> m) {
    in.update([&] { in.messages.emplace_back(m.begin(), m.end()); });
  };
  cbs.onBufferedAmountLow = [&in] { in.update([&] { ++in.lowEvents; }); };
  return cbs;
}

PeerConnection::Callbacks peerCallbacks(Inbox& in) {
  PeerConnection::Callbacks cbs;
  cbs.onStateChange = [&in](PeerState s) { in.update([&] { in.states.push_back(s); }); };
  cbs.onLocalCandidate = [&in](const Candidate& c) { in.update([&] { in.candidates.push_back(c); }); };
  cbs.onDataChannel = [&in](std::shared_ptr<DataChannel> dc) {
    dc->setCallbacks(channelCallbacks(in));
    in.update([&] { in.remoteChannels.push_back(std::move(dc)); });
  };
  return cbs;
}

Status sendText(DataChannel& dc, const std::string& s) {
  return dc.send({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// The limit an SDP announces; without the line it is 65536 (the SDP default, which the
// native stack relies on when it writes the line out).
std::size_t advertisedMaxMessageSize(const std::string& sdp) {
  const std::string attr = "a=max-message-size:";
  auto at = sdp.find(attr);
  if (at == std::string::npos) return 65536;
  return std::stoul(sdp.substr(at + attr.size()));
}

using MakeFactory = std::function<std::unique_ptr<Factory>()>;

struct Backend {
  std::string name;
  MakeFactory make;
  friend void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }
};

class BackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { factory = GetParam().make(); }
  void TearDown() override {
    if (a) a->close();
    if (b) b->close();
    achan.reset();
    a.reset();
    b.reset();
    factory.reset();
  }

  // Offer from a, answer from b, candidates trickled both ways until both channel ends
  // are open.
  void connect() {
    a = factory->createPeerConnection(peerCallbacks(ain)).value();
    b = factory->createPeerConnection(peerCallbacks(bin)).value();
    achan = a->createDataChannel("kivo").value();
    achan->setCallbacks(channelCallbacks(ain));
    auto offer = a->createOffer();
    ASSERT_TRUE(offer) << offer.error().message();
    ASSERT_TRUE(b->setRemoteDescription(*offer));
    auto answer = b->createAnswer();
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_TRUE(a->setRemoteDescription(*answer));
    offerSdp = offer->sdp;
    answerSdp = answer->sdp;

    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      trickle(ain, *b);
      trickle(bin, *a);
      std::unique_lock la(ain.mu);
      bool aOpen = ain.open;
      la.unlock();
      std::unique_lock lb(bin.mu);
      bool bOpen = bin.open && !bin.remoteChannels.empty();
      lb.unlock();
      if (aOpen && bOpen) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the data channel did not open";
  }

  static void trickle(Inbox& from, PeerConnection& to) {
    std::deque<Candidate> cs;
    {
      std::lock_guard lk(from.mu);
      cs.swap(from.candidates);
    }
    for (const auto& c : cs) ASSERT_TRUE(to.addRemoteCandidate(c));
  }

  std::shared_ptr<DataChannel> bchan() {
    std::lock_guard lk(bin.mu);
    return bin.remoteChannels.at(0);
  }

  std::unique_ptr<Factory> factory;
  Inbox ain, bin;
  std::shared_ptr<PeerConnection> a, b;
  std::shared_ptr<DataChannel> achan;
  std::string offerSdp, answerSdp;
};

TEST_P(BackendTest, ConnectsAndCarriesMessagesInOrder) {
  connect();
  EXPECT_EQ(a->state(), PeerState::Connected);
  EXPECT_EQ(bchan()->label(), "kivo");
  // Both ends advertise the frame limit, and the fingerprints cross over.
  EXPECT_EQ(advertisedMaxMessageSize(offerSdp), maxMessageSize);
  EXPECT_EQ(advertisedMaxMessageSize(answerSdp), maxMessageSize);
  EXPECT_FALSE(a->localFingerprint().empty());
  EXPECT_EQ(a->localFingerprint(), b->remoteFingerprint());
  EXPECT_EQ(b->localFingerprint(), a->remoteFingerprint());
  EXPECT_NE(a->localFingerprint(), b->localFingerprint());

  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) sent.push_back("m" + std::to_string(i));
  sent.push_back(std::string(maxMessageSize, 'x'));  // exactly the limit passes
  for (const auto& m : sent) ASSERT_TRUE(sendText(*achan, m));
  ASSERT_TRUE(bin.waitFor([&] { return bin.messages.size() == sent.size(); }));
  std::lock_guard lk(bin.mu);
  EXPECT_EQ(bin.messages, sent);
}

TEST_P(BackendTest, OversizedMessageIsRefusedAndTheChannelStaysOpen) {
  connect();
  auto st = sendText(*achan, std::string(maxMessageSize + 1, 'x'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrMessageTooLarge));
  EXPECT_EQ(achan->state(), ChannelState::Open);
  ASSERT_TRUE(sendText(*achan, "after"));
  ASSERT_TRUE(bin.waitFor([&] { return !bin.messages.empty(); }));
  std::lock_guard lk(bin.mu);
  EXPECT_EQ(bin.messages.front(), "after");
}

TEST_P(BackendTest, ClosingOneEndClosesTheOtherPromptly) {
  connect();
  a->close();
  // The peer notices through its data channel long before ICE gives up.
  ASSERT_TRUE(bin.waitFor([&] { return bin.closed; }, 5s));
  EXPECT_FALSE(sendText(*achan, "late"));
  auto st = sendText(*bchan(), "late");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrChannelClosed));
}

TEST_P(BackendTest, BufferedAmountLowFiresAfterABurst) {
  connect();
  achan->setBufferedAmountLowThreshold(64 * 1024);
  const std::string chunk(16 * 1024, 'y');
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(sendText(*achan, chunk));  // 4 MiB
  ASSERT_TRUE(bin.waitFor([&] { return bin.messages.size() == 256; }, 30s));
  ASSERT_TRUE(ain.waitFor([&] { return ain.lowEvents >= 1; }));
  EXPECT_LE(achan->bufferedAmount(), 64u * 1024);
}

TEST_P(BackendTest, StackOperationsAreRefusedOnTheCallbackThread) {
  connect();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Status fromCallback;
  DataChannel::Callbacks cbs;
  cbs.onMessage = [&](std::span<const std::uint8_t>) {
    auto st = sendText(*bchan(), "from a callback");
    std::lock_guard lk(mu);
    fromCallback = st;
    done = true;
    cv.notify_all();
  };
  bchan()->setCallbacks(cbs);
  ASSERT_TRUE(sendText(*achan, "ping"));
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return done; }));
  ASSERT_FALSE(fromCallback);
  EXPECT_TRUE(fromCallback.error().is(ErrCallbackThread));
}

TEST_P(BackendTest, CandidatesBeforeTheRemoteDescriptionWait) {
  a = factory->createPeerConnection(peerCallbacks(ain)).value();
  b = factory->createPeerConnection(peerCallbacks(bin)).value();
  achan = a->createDataChannel("kivo").value();
  achan->setCallbacks(channelCallbacks(ain));
  auto offer = a->createOffer().value();
  ASSERT_TRUE(b->setRemoteDescription(offer));
  auto answer = b->createAnswer().value();
  // a's own candidates reach b before anything else; b's reach a before b's answer.
  ASSERT_TRUE(bin.waitFor([&] { return !bin.candidates.empty(); }));
  trickle(bin, *a);
  ASSERT_TRUE(a->setRemoteDescription(answer));
  ASSERT_TRUE(ain.waitFor([&] { return ain.open; }, 15s));
}

std::vector<Backend> backends() {
  return {
      {"Fake", [] { return std::unique_ptr<Factory>(std::make_unique<FakeFactory>()); }},
      {"Native",
       [] {
         Options o;
         o.loopbackOnly = true;
         return makeNativeFactory(o).value();
       }},
      {"Own",
       [] {
         Options o;
         o.loopbackOnly = true;
         return makeOwnFactory(o).value();
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendTest, ::testing::ValuesIn(backends()),
                         [](const auto& info) { return info.param.name; });

TEST(NativeFactory, ManyFactoriesComeAndGo) {
  // A process may start and stop the mesh several times (tests do); each factory owns
  // and joins its threads, and a peer connection left open is closed by its factory.
  for (int i = 0; i < 3; ++i) {
    Options o;
    o.loopbackOnly = true;
    auto f = makeNativeFactory(o);
    ASSERT_TRUE(f) << f.error().message();
    Inbox in;
    auto pc = (*f)->createPeerConnection(peerCallbacks(in));
    ASSERT_TRUE(pc);
    ASSERT_TRUE((*pc)->createDataChannel("kivo"));
    ASSERT_TRUE((*pc)->createOffer());
    f->reset();
    EXPECT_EQ((*pc)->state(), PeerState::Closed);
  }
}

}  // namespace
}  // namespace kivo::mesh::rtc

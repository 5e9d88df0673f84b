// The rtc interface's contract, checked against every backend: the in-memory fake the
// session tests rely on, the native stack and our own composition (over loopback only).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <algorithm>
#include <atomic>
#include <vector>

#include "mesh/rtc/fake.hpp"
#ifdef KIVO_HAVE_NATIVE_RTC
#include "mesh/rtc/native.hpp"
#endif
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

// Two ends, a (the offerer, which creates the channel) and b, made by their factories
// (the same one for a backend's own contract, two for interop).
class PairFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (a) a->close();
    if (b) b->close();
    achan.reset();
    a.reset();
    b.reset();
    {
      std::lock_guard lk(bin.mu);
      bin.remoteChannels.clear();
    }
    factoryB.reset();
    factory.reset();
  }

  Factory& offererFactory() { return *factory; }
  Factory& answererFactory() { return factoryB ? *factoryB : *factory; }

  // Offer from a, answer from b (editAnswer may alter it on the way), candidates
  // trickled both ways.
  void negotiate(const std::function<void(Description&)>& editAnswer = {}) {
    a = offererFactory().createPeerConnection(peerCallbacks(ain)).value();
    b = answererFactory().createPeerConnection(peerCallbacks(bin)).value();
    achan = a->createDataChannel("kivo").value();
    achan->setCallbacks(channelCallbacks(ain));
    auto offer = a->createOffer();
    ASSERT_TRUE(offer) << offer.error().message();
    auto setOffer = b->setRemoteDescription(*offer);
    ASSERT_TRUE(setOffer) << setOffer.error().message();
    auto answer = b->createAnswer();
    ASSERT_TRUE(answer) << answer.error().message();
    if (editAnswer) editAnswer(*answer);
    auto setAnswer = a->setRemoteDescription(*answer);
    ASSERT_TRUE(setAnswer) << setAnswer.error().message();
    offerSdp = offer->sdp;
    answerSdp = answer->sdp;
  }

  // Negotiates, then trickles until both channel ends are open.
  void connect() {
    negotiate();
    if (HasFatalFailure()) return;
    waitOpen();
  }

  // Trickles until both channel ends are open.
  void waitOpen() {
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

 public:
  static void trickle(Inbox& from, PeerConnection& to) {
    std::deque<Candidate> cs;
    {
      std::lock_guard lk(from.mu);
      cs.swap(from.candidates);
    }
    for (const auto& c : cs) ASSERT_TRUE(to.addRemoteCandidate(c));
  }


 protected:
  std::shared_ptr<DataChannel> bchan() {
    std::lock_guard lk(bin.mu);
    return bin.remoteChannels.at(0);
  }

  std::unique_ptr<Factory> factory;   // a's, and b's when factoryB is null
  std::unique_ptr<Factory> factoryB;
  Inbox ain, bin;
  std::shared_ptr<PeerConnection> a, b;
  std::shared_ptr<DataChannel> achan;
  std::string offerSdp, answerSdp;
};

class BackendTest : public PairFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override { factory = GetParam().make(); }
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
#ifdef KIVO_HAVE_NATIVE_RTC
      {"Native",
       [] {
         Options o;
         o.loopbackOnly = true;
         return makeNativeFactory(o).value();
       }},
#endif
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

// ---------------------------------------------------------------------------------
// Interop: our own backend against the native stack, each as offerer and as answerer,
// each end in its own factory (its own threads, as in two processes).

struct Interop {
  Backend offerer, answerer;
  friend void PrintTo(const Interop& i, std::ostream* os) { *os << i.offerer.name << "To" << i.answerer.name; }
};

class InteropTest : public PairFixture, public ::testing::WithParamInterface<Interop> {
 protected:
  void SetUp() override {
    factory = GetParam().offerer.make();
    factoryB = GetParam().answerer.make();
  }
};

TEST_P(InteropTest, CarriesMessagesBothWaysInOrderUpToTheLimit) {
  connect();
  EXPECT_EQ(a->localFingerprint(), b->remoteFingerprint());
  EXPECT_EQ(b->localFingerprint(), a->remoteFingerprint());
  EXPECT_EQ(advertisedMaxMessageSize(offerSdp), maxMessageSize);
  EXPECT_EQ(advertisedMaxMessageSize(answerSdp), maxMessageSize);

  std::vector<std::string> there, back;
  for (int i = 0; i < 300; ++i) there.push_back("m" + std::to_string(i) + std::string(static_cast<std::size_t>(i * 97 % 3000), 'a'));
  there.push_back(std::string(maxMessageSize, 'x'));
  there.push_back("");
  for (int i = 0; i < 50; ++i) back.push_back("r" + std::to_string(i));
  back.push_back(std::string(maxMessageSize, 'y'));
  for (const auto& m : there) ASSERT_TRUE(sendText(*achan, m));
  for (const auto& m : back) ASSERT_TRUE(sendText(*bchan(), m));
  auto tooLarge = sendText(*achan, std::string(maxMessageSize + 1, 'z'));
  ASSERT_FALSE(tooLarge);
  EXPECT_TRUE(tooLarge.error().is(ErrMessageTooLarge));

  ASSERT_TRUE(bin.waitFor([&] { return bin.messages.size() == there.size(); }, 20s));
  ASSERT_TRUE(ain.waitFor([&] { return ain.messages.size() == back.size(); }, 20s));
  {
    std::lock_guard lk(bin.mu);
    EXPECT_EQ(bin.messages, there);
  }
  std::lock_guard lk(ain.mu);
  EXPECT_EQ(ain.messages, back);
}

TEST_P(InteropTest, ClosingTheOffererClosesTheAnswerersChannel) {
  connect();
  a->close();
  ASSERT_TRUE(bin.waitFor([&] { return bin.closed; }, 5s));
  EXPECT_FALSE(sendText(*bchan(), "late"));
}

TEST_P(InteropTest, ClosingTheAnswerersChannelClosesTheOfferers) {
  connect();
  bchan()->close();
  ASSERT_TRUE(ain.waitFor([&] { return ain.closed; }, 5s));
  EXPECT_FALSE(sendText(*achan, "late"));
}

#ifdef KIVO_HAVE_NATIVE_RTC
Backend nativeBackend() {
  return {"Native", [] {
            Options o;
            o.loopbackOnly = true;
            return makeNativeFactory(o).value();
          }};
}
#endif

Backend ownBackend() {
  return {"Own", [] {
            Options o;
            o.loopbackOnly = true;
            return makeOwnFactory(o).value();
          }};
}

std::vector<Interop> interops() {
  return {
#ifdef KIVO_HAVE_NATIVE_RTC
      Interop{ownBackend(), nativeBackend()},
      Interop{nativeBackend(), ownBackend()},
#endif
      Interop{ownBackend(), ownBackend()},
  };
}

INSTANTIATE_TEST_SUITE_P(Pairs, InteropTest, ::testing::ValuesIn(interops()),
                         [](const auto& info) { return info.param.offerer.name + "To" + info.param.answerer.name; });

// ---------------------------------------------------------------------------------
// Our own backend against bad or hostile input.

class OwnBadInputTest : public PairFixture {
 protected:
  void SetUp() override { factory = ownBackend().make(); }
};

TEST_F(OwnBadInputTest, MalformedDescriptionsAreRefusedWithAReason) {
  auto pc = factory->createPeerConnection({}).value();
  ASSERT_TRUE(pc->createDataChannel("kivo"));
  const std::string good = pc->createOffer().value().sdp;
  auto without = [&](const std::string& prefix) {
    std::string out;
    std::size_t pos = 0;
    while (pos < good.size()) {
      auto nl = good.find('\n', pos);
      std::string line = good.substr(pos, nl - pos + 1);
      if (!line.starts_with(prefix)) out += line;
      pos = nl + 1;
    }
    return out;
  };
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = good;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  struct Case {
    std::string name, sdp, reason;
  };
  const std::vector<Case> cases = {
      {"empty", "", "v=0"},
      {"truncated", good.substr(0, good.find("m=application")), "no m=application"},
      {"no fingerprint", without("a=fingerprint"), "fingerprint"},
      {"short fingerprint", replaced("a=fingerprint:sha-256 ", "a=fingerprint:sha-256 AB:"), "fingerprint"},
      {"no ice-ufrag", without("a=ice-ufrag"), "ice-ufrag"},
      {"no ice-pwd", without("a=ice-pwd"), "ice-pwd"},
      {"no setup", without("a=setup"), "setup"},
      {"bad sctp port", replaced("a=sctp-port:5000", "a=sctp-port:70000"), "sctp-port"},
      {"binary garbage", std::string("v=0\r\n\x01\x02\xff garbage\r\n"), "malformed line"},
      {"media only", replaced("UDP/DTLS/SCTP webrtc-datachannel", "UDP/TLS/RTP/SAVPF 111"), "no m=application"},
  };
  for (const auto& c : cases) {
    auto other = factory->createPeerConnection({}).value();
    auto st = other->setRemoteDescription({"offer", c.sdp});
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find(c.reason), std::string::npos) << c.name << ": " << st.error().message();
    EXPECT_FALSE(other->hasRemoteDescription()) << c.name;
    other->close();
  }
  // An answer that takes no DTLS role, and one without an offer, are refused too.
  auto answerer = factory->createPeerConnection({}).value();
  EXPECT_FALSE(answerer->setRemoteDescription({"answer", good}));
  EXPECT_FALSE(pc->setRemoteDescription({"answer", good}));  // a=setup:actpass in an answer
  pc->close();
}

// The port of a gathered host candidate ("... 1 udp <prio> 127.0.0.1 <port> typ host").
int candidatePort(const Candidate& c) {
  std::istringstream in(c.candidate);
  std::vector<std::string> f{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
  return f.size() > 5 ? std::stoi(f[5]) : 0;
}

// Datagrams no peer of ours sends: DTLS records that fail authentication or belong to
// no epoch, truncated record headers, random bytes, an SCTP packet without DTLS, STUN
// noise.
std::vector<std::vector<std::uint8_t>> garbageDatagrams() {
  std::mt19937 rng(42);
  auto random = [&](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  };
  auto record = [&](std::uint8_t type, std::uint16_t epoch, std::vector<std::uint8_t> body) {
    // Header: type, version 1.2, epoch, 48-bit sequence number, length.
    std::vector<std::uint8_t> r(13 + body.size(), 0);
    r[0] = type, r[1] = 0xfe, r[2] = 0xfd;
    r[3] = static_cast<std::uint8_t>(epoch >> 8), r[4] = static_cast<std::uint8_t>(epoch);
    r[9] = 0x10;
    r[11] = static_cast<std::uint8_t>(body.size() >> 8), r[12] = static_cast<std::uint8_t>(body.size());
    std::copy(body.begin(), body.end(), r.begin() + 13);
    return r;
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (std::uint16_t epoch : {0, 1, 2}) {
    out.push_back(record(23, epoch, random(1100)));     // application data
    out.push_back(record(21, epoch, {2, 40}));          // a fatal alert
    out.push_back(record(22, epoch, random(200)));      // a handshake message
    out.push_back(record(20, epoch, {1}));              // change cipher spec
  }
  out.push_back(record(23, 1, random(3000)));           // a length beyond the datagram
  out.push_back({23, 0xfe, 0xfd, 0, 1});                 // a truncated header
  out.push_back({22});
  for (int first = 20; first <= 63; first += 7) {
    auto v = random(1 + rng() % 1400);
    v[0] = static_cast<std::uint8_t>(first);
    out.push_back(std::move(v));
  }
  auto sctp = random(600);  // common header: ports 5000 -> 5000, then noise
  sctp[0] = 0x13, sctp[1] = 0x88, sctp[2] = 0x13, sctp[3] = 0x88;
  out.push_back(std::move(sctp));
  auto stun = random(120);
  stun[0] = 0x00, stun[1] = 0x01;
  out.push_back(std::move(stun));
  for (int i = 0; i < 20; ++i) out.push_back(random(1 + rng() % 1500));
  return out;
}

// Sends every garbage datagram to each port from a socket of its own, `rounds` times.
void spray(const std::vector<int>& ports, int rounds) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  const auto garbage = garbageDatagrams();
  for (int r = 0; r < rounds; ++r) {
    for (int port : ports) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (const auto& d : garbage)
        (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
  }
  ::close(fd);
}

TEST_F(OwnBadInputTest, GarbageOnTheIceSocketIsDroppedWhileConnectingAndAfter) {
  negotiate();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<int> ports;
  for (Inbox* in : {&ain, &bin}) {
    ASSERT_TRUE(in->waitFor([&] { return !in->candidates.empty(); }));
    std::lock_guard lk(in->mu);
    for (const auto& c : in->candidates) ports.push_back(candidatePort(c));
  }
  ASSERT_FALSE(std::count(ports.begin(), ports.end(), 0));
  // During the handshakes (ICE and DTLS), then on the open channel, between messages.
  spray(ports, 3);
  waitOpen();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back("m" + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 700, 'z'));
    ASSERT_TRUE(sendText(*achan, sent.back()));
    if (i % 10 == 0) spray(ports, 1);
  }
  ASSERT_TRUE(bin.waitFor([&] { return bin.messages.size() == sent.size(); }));
  {
    std::lock_guard lk(bin.mu);
    EXPECT_EQ(bin.messages, sent);
  }
  EXPECT_EQ(a->state(), PeerState::Connected);
  EXPECT_EQ(b->state(), PeerState::Connected);
  EXPECT_EQ(a->failureReason(), "");
}

class FingerprintTest : public PairFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    factory = ownBackend().make();
    factoryB = GetParam().make();
  }
};

// The answer carries the fingerprint of another certificate than the one the answerer
// presents: the offerer refuses the DTLS peer, and no channel opens on either end.
TEST_P(FingerprintTest, APeerWithAnotherCertificateThanItsFingerprintFails) {
  auto third = factory->createPeerConnection({}).value();
  const std::string stranger = third->localFingerprint();
  ASSERT_EQ(stranger.size(), 95u);
  negotiate([&](Description& answer) {
    const std::string attr = "a=fingerprint:sha-256 ";
    auto at = answer.sdp.find(attr);
    ASSERT_NE(at, std::string::npos);
    answer.sdp.replace(at + attr.size(), 95, stranger);
  });
  ASSERT_FALSE(HasFatalFailure());
  auto deadline = std::chrono::steady_clock::now() + 15s;
  bool failed = false;
  while (!failed && std::chrono::steady_clock::now() < deadline) {
    trickle(ain, *b);
    trickle(bin, *a);
    std::lock_guard lk(ain.mu);
    failed = std::find(ain.states.begin(), ain.states.end(), PeerState::Failed) != ain.states.end();
    if (!failed) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(a->state(), PeerState::Failed);
  EXPECT_NE(a->failureReason().find("does not match the fingerprint"), std::string::npos) << a->failureReason();
  {
    std::lock_guard la(ain.mu);
    EXPECT_FALSE(ain.open);
  }
  {
    std::lock_guard lb(bin.mu);
    EXPECT_TRUE(bin.remoteChannels.empty());
  }
  third->close();
}

std::vector<Backend> answerers() {
#ifdef KIVO_HAVE_NATIVE_RTC
  return {ownBackend(), nativeBackend()};
#else
  return {ownBackend()};
#endif
}

INSTANTIATE_TEST_SUITE_P(Answerers, FingerprintTest, ::testing::ValuesIn(answerers()),
                         [](const auto& info) { return info.param.name; });

#ifdef KIVO_HAVE_NATIVE_RTC
TEST(OwnVersusNative, ASecondChannelFromThePeerIsRefused) {
  // The native stack opens two channels; we take one per connection and reset the
  // other's stream, so the native end sees its second channel close.
  auto nativeFactory = nativeBackend().make();
  auto ownFactory = ownBackend().make();
  Inbox ain, bin, second;
  auto a = nativeFactory->createPeerConnection(peerCallbacks(ain)).value();
  auto b = ownFactory->createPeerConnection(peerCallbacks(bin)).value();
  auto first = a->createDataChannel("kivo").value();
  first->setCallbacks(channelCallbacks(ain));
  auto extra = a->createDataChannel("extra").value();
  extra->setCallbacks(channelCallbacks(second));
  ASSERT_TRUE(b->setRemoteDescription(a->createOffer().value()));
  ASSERT_TRUE(a->setRemoteDescription(b->createAnswer().value()));
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    PairFixture::trickle(ain, *b);
    PairFixture::trickle(bin, *a);
    std::lock_guard lk(second.mu);
    if (second.closed) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(second.waitFor([&] { return second.closed; }, 1s));
  ASSERT_TRUE(bin.waitFor([&] { return bin.open; }, 5s));
  {
    std::lock_guard lk(bin.mu);
    ASSERT_EQ(bin.remoteChannels.size(), 1u);
    EXPECT_EQ(bin.remoteChannels[0]->label(), "kivo");
  }
  // The first channel still works.
  ASSERT_TRUE(sendText(*first, "still here"));
  ASSERT_TRUE(bin.waitFor([&] { return !bin.messages.empty(); }));
  first.reset();
  extra.reset();
  a->close();
  b->close();
  {
    std::lock_guard lk(bin.mu);
    bin.remoteChannels.clear();
  }
}

#endif

TEST(OwnBackpressure, AReceiverThatStopsReadingBoundsTheSendersBuffer) {
  // b's callback thread blocks in its first message: b stops reading from the network,
  // SCTP's window closes, and a's sends are refused at the interface's limit rather
  // than buffered without end.
  auto fa = ownBackend().make();
  auto fb = ownBackend().make();
  Inbox ain, bin;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool release = false;
  std::atomic<int> received{0};
  PeerConnection::Callbacks bcbs = peerCallbacks(bin);
  bcbs.onDataChannel = [&](std::shared_ptr<DataChannel> dc) {
    DataChannel::Callbacks cbs = channelCallbacks(bin);
    cbs.onMessage = [&](std::span<const std::uint8_t>) {
      if (received.fetch_add(1) == 0) {
        std::unique_lock lk(gateMu);
        gateCv.wait_for(lk, 60s, [&] { return release; });
      }
    };
    dc->setCallbacks(cbs);
    bin.update([&] { bin.remoteChannels.push_back(std::move(dc)); });
  };
  auto a = fa->createPeerConnection(peerCallbacks(ain)).value();
  auto b = fb->createPeerConnection(bcbs).value();
  auto achan = a->createDataChannel("kivo").value();
  achan->setCallbacks(channelCallbacks(ain));
  ASSERT_TRUE(b->setRemoteDescription(a->createOffer().value()));
  ASSERT_TRUE(a->setRemoteDescription(b->createAnswer().value()));
  auto deadline = std::chrono::steady_clock::now() + 15s;
  bool open = false;
  while (!open && std::chrono::steady_clock::now() < deadline) {
    PairFixture::trickle(ain, *b);
    PairFixture::trickle(bin, *a);
    std::lock_guard lk(ain.mu);
    open = ain.open;
    if (!open) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(open);

  // The size the replication uses: many SCTP chunks per megabyte in flight.
  const std::string chunk(16453, 'f');
  std::uint64_t sent = 0;
  Status last;
  deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    last = sendText(*achan, chunk);
    if (!last) break;
    sent += chunk.size();
  }
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().is(ErrSendBufferFull)) << last.error().message();
  EXPECT_LE(achan->bufferedAmount(), maxBufferedAmount);
  // Refused at the interface's limit, not earlier by a limit of the SCTP stack below it
  // (a sender that keeps its buffered amount under the limit must never see it full)...
  // (Within a MiB: the amount SCTP reports free moves in its own accounting units.)
  EXPECT_GE(sent + 1024 * 1024, maxBufferedAmount);
  // ...and the receiver took no more than its window: a peer cannot make us hold more.
  EXPECT_LE(sent, maxBufferedAmount + 6u * 1024 * 1024);

  {
    std::lock_guard lk(gateMu);
    release = true;
  }
  gateCv.notify_all();
  const int expected = static_cast<int>(sent / chunk.size());
  auto until = std::chrono::steady_clock::now() + 60s;
  while (received.load() < expected && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(received.load(), expected);
  achan.reset();
  a->close();
  b->close();
  {
    std::lock_guard lk(bin.mu);
    bin.remoteChannels.clear();
  }
}

TEST_F(OwnBadInputTest, ASenderThatKeepsUnderTheLimitIsNeverRefused) {
  // The way the node sends: 16 KiB frames while the buffered amount is below 4 MiB.
  // SCTP below must never call the buffer full before the interface's limit.
  connect();
  ASSERT_FALSE(HasFatalFailure());
  // Shared with the callback, which may outlive an early return of this test.
  auto receivedPtr = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto& received = *receivedPtr;
  DataChannel::Callbacks cbs;
  cbs.onMessage = [receivedPtr](std::span<const std::uint8_t> m) { *receivedPtr += m.size(); };
  bchan()->setCallbacks(cbs);
  const std::string chunk(16453, 'q');
  const std::uint64_t total = 96ull * 1024 * 1024;
  std::uint64_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (sent < total && std::chrono::steady_clock::now() < deadline) {
    if (achan->bufferedAmount() > 4u * 1024 * 1024) {
      std::this_thread::sleep_for(200us);
      continue;
    }
    auto st = sendText(*achan, chunk);
    ASSERT_TRUE(st) << st.error().message() << " after " << sent << " bytes, buffered " << achan->bufferedAmount();
    sent += chunk.size();
  }
  ASSERT_GE(sent, total);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (received.load() < sent && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(received.load(), sent);
}

TEST(OwnFactory, ManyFactoriesComeAndGo) {
  for (int i = 0; i < 3; ++i) {
    auto f = ownBackend().make();
    Inbox in;
    auto pc = f->createPeerConnection(peerCallbacks(in));
    ASSERT_TRUE(pc);
    ASSERT_TRUE((*pc)->createDataChannel("kivo"));
    ASSERT_TRUE((*pc)->createOffer());
    f.reset();
    EXPECT_EQ((*pc)->state(), PeerState::Closed);
  }
}

#ifdef KIVO_HAVE_NATIVE_RTC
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
#endif

}  // namespace
}  // namespace kivo::mesh::rtc

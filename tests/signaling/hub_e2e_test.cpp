// The Hub against a real kivo-signal process, and against scripted servers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <set>

#include <boost/json.hpp>

#include "fake_server.hpp"
#include "log_capture.hpp"
#include "signal_process.hpp"
#include "signaling/hub.hpp"
#include "signaling/token.hpp"
#include "signaling/url.hpp"
#include "signaling/ws_conn.hpp"

namespace kivo::signaling {
namespace {

using namespace std::chrono_literals;
using kivo::testing::FakeServer;
using kivo::testing::LogCapture;
using kivo::testing::SignalProcess;

// Given to the server by startServer and used by mint unless told otherwise, so tokens minted by
// default are accepted.
const std::string kSecret = "test-secret-0123456789abcdef0123";

// Short timings so redials and announces happen within a test.
Timing fastTiming() {
  // Fields not set here keep their defaults. A test that needs other values changes the copy it
  // gets back.
  Timing t;
  t.announceInterval = 100ms;
  t.firstReconnectDelay = 50ms;
  t.maxReconnectDelay = 200ms;
  t.dialTimeout = 10s;
  return t;
}

// Signs the claims with HS256. Passing another secret gives a token with sound claims and a
// signature the server must refuse.
std::string mint(const std::string& url, const std::string& group, const std::string& node, const std::string& name = "",
                 std::int64_t type = 0, const std::string& secret = kSecret) {
  boost::json::object c{{"node_id", node}, {"signaling_url", url}, {"device_name", name}, {"device_type", type}, {"group", group}};
  return mintHS256(c, secret);
}

// A thread-safe record of what one Hub received.
struct Inbox {
  // Some tests lock mu and wait on cv with a condition of their own. They must release the lock
  // before calling add, waitFor, count or all, because each of these takes it again and the mutex
  // is not recursive.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> items;

  void add(std::string s) {
    std::lock_guard lk(mu);
    items.push_back(std::move(s));
    cv.notify_all();
  }
  // Looks for an item equal to the whole string. One that arrived before the call counts too, so
  // there is no race between sending and waiting.
  bool waitFor(const std::string& s, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return std::find(items.begin(), items.end(), s) != items.end(); });
  }
  size_t count(const std::string& s) {
    std::lock_guard lk(mu);
    return static_cast<size_t>(std::count(items.begin(), items.end(), s));
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return items;
  }
};

class HubE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    // Hubs are started with this token, so one cancel tells them all to stop. The waits follow, so
    // that the hubs have finished before the fixture's members are destroyed.
    root.cancel();
    for (auto& h : hubs) EXPECT_TRUE(h->WaitStopped(30s)) << "hub did not stop";
    // Runs after the waits, so a hub that failed to stop also gets its logs printed.
    if (HasFailure()) {
      logs.dump();
      if (server) std::cerr << server->output();
    }
  }

  // Port 0 lets the system pick. The new process is created before the old object is released, so
  // a caller that reuses an address must stop the old server first.
  void startServer(const std::string& addr = "127.0.0.1:0", std::vector<std::string> flags = {}) {
    server = std::make_unique<SignalProcess>(addr, kSecret, std::move(flags));
    ASSERT_FALSE(server->addr().empty()) << "kivo-signal did not start: " << server->output();
  }

  // Creates the Hub and keeps it for TearDown but does not start it. Tests attach their handlers
  // and then call Start, so that no early message is missed.
  std::shared_ptr<Hub> startHub(const std::string& url, const std::string& token, const std::string& node,
                                const std::string& name = "", std::int64_t type = 0, Timing timing = fastTiming()) {
    auto base = ParseUpstream(url);
    EXPECT_TRUE(base);
    auto hub = Hub::Create(*base, token, node, name, type, timing);
    hubs.push_back(hub);
    return hub;
  }

  // Records each announce as id, name and type joined by bars, such as "b|Phone|2", or "b||0" for
  // a node without a name or type.
  static void collectAnnounces(Hub& hub, Inbox& inbox) {
    hub.SetPeerAnnounceHandler([&inbox](const std::string& id, const std::string& name, std::int64_t type) {
      inbox.add(id + "|" + name + "|" + std::to_string(type));
    });
  }

  void connected(Hub& hub) {
    auto t = CancelToken::withDeadline(timers, CancelToken::Clock::now() + 30s);
    ASSERT_TRUE(hub.WaitConnected(t)) << "hub " << hub.localNodeID() << " never connected";
  }

  // Inboxes live in the fixture: a Hub may deliver until TearDown has stopped it.
  Inbox& inbox() { return inboxes.emplace_back(); }

  LogCapture logs;
  // A list, because inbox() hands out references and adding to a list leaves the earlier ones
  // valid.
  std::list<Inbox> inboxes;
  DeadlineTimers timers;  // declared before every token that may register with it
  CancelToken root = CancelToken::make(timers);
  std::unique_ptr<SignalProcess> server;
  // Declared last and so destroyed first, while the server, timers, inboxes and logs still exist.
  std::vector<std::shared_ptr<Hub>> hubs;
};

TEST_F(HubE2E, AnnouncesReachTheRestOfTheGroupOnly) {
  startServer();
  std::string url = server->url();
  std::string tokA = mint(url, "g1", "a", "Laptop", 1);
  auto a = startHub(url, tokA, "a", "Laptop", 1);
  auto b = startHub(url, mint(url, "g1", "b", "Phone", 2), "b", "Phone", 2);
  // Uses the same server with a token for another group, so the group claim is what keeps it
  // apart.
  auto c = startHub(url, mint(url, "g2", "c", "Other", 3), "c", "Other", 3);
  auto& inA = inbox();
  auto& inB = inbox();
  auto& inC = inbox();
  collectAnnounces(*a, inA);
  collectAnnounces(*b, inB);
  collectAnnounces(*c, inC);
  for (auto& h : hubs) h->Start(root);

  ASSERT_TRUE(inA.waitFor("b|Phone|2"));
  ASSERT_TRUE(inB.waitFor("a|Laptop|1"));
  // Several rounds later: no one hears itself, the other group hears nothing.
  std::unique_lock lk(inA.mu);
  // With an announce every 100 ms, five items mean several rounds have passed, which gives a wrong
  // delivery time to show up.
  inA.cv.wait_for(lk, 20s, [&] { return inA.items.size() >= 5; });
  // all() locks the same mutex, so it has to be free by then.
  lk.unlock();
  for (auto& s : inA.all()) EXPECT_EQ(s, "b|Phone|2");
  for (auto& s : inB.all()) EXPECT_EQ(s, "a|Laptop|1");
  EXPECT_TRUE(inC.all().empty());

  EXPECT_TRUE(logs.waitFor({"msg=\"signaling connected\"", "url=" + url, "node=a"}));
  EXPECT_TRUE(logs.waitFor({"msg=\"announce sent\"", "node=a", "name=Laptop"}));
  // The connection log names the url, so this makes sure that the token does not get logged along
  // with it.
  for (auto& l : logs.lines()) EXPECT_EQ(l.text.find(tokA), std::string::npos) << "token in log: " << l.text;
}

TEST_F(HubE2E, AddressedEnvelopesReachOnlyTheirNode) {
  startServer();
  std::string url = server->url();
  auto a = startHub(url, mint(url, "g1", "a"), "a");
  auto b = startHub(url, mint(url, "g1", "b"), "b");
  auto c = startHub(url, mint(url, "g2", "c"), "c");
  auto& fromAatB = inbox();
  auto& fromXatB = inbox();
  auto& atC = inbox();
  // Bind sorts envelopes by sender. With one inbox for "a" and another for "x", a message that
  // passed for another node's would land in the wrong one.
  b->Bind("a", [&](const Envelope& e) { fromAatB.add(e.type + ":" + e.fromNodeID + ":" + e.toNodeID + ":" + e.sdp); });
  b->Bind("x", [&](const Envelope& e) { fromXatB.add(e.type + ":" + e.fromNodeID + ":" + e.sdp); });
  c->Bind("a", [&](const Envelope& e) { atC.add(e.sdp); });
  for (auto& h : hubs) h->Start(root);
  connected(*a);
  connected(*b);
  connected(*c);

  // The caller's from_node_id is replaced by the Hub's own id.
  ASSERT_TRUE(a->Send({.type = "offer", .fromNodeID = "someone", .toNodeID = "c", .sdp = "to-other-group"}));
  // Sending to an unknown node, or to one in another group, still succeeds: the result says
  // nothing about delivery.
  ASSERT_TRUE(a->Send({.type = "offer", .toNodeID = "nobody", .sdp = "to-nobody"}));
  ASSERT_TRUE(a->Send({.type = "offer", .fromNodeID = "someone", .toNodeID = "b", .sdp = "v=0"}));
  ASSERT_TRUE(fromAatB.waitFor("offer:a:b:v=0"));
  ASSERT_TRUE(a->Send({.type = "ice", .toNodeID = "b",
                       .ice = IceCandidate{"candidate:1 1 udp 2 127.0.0.1 5000 typ host", "0", 0, std::nullopt}}));
  std::unique_lock lk(fromAatB.mu);
  // The ice envelope has no sdp to look for, so the test waits for a second item instead.
  ASSERT_TRUE(fromAatB.cv.wait_for(lk, 20s, [&] { return fromAatB.items.size() >= 2; }));
  lk.unlock();

  // A raw client cannot speak for another node: the server stamps its token's node id.
  auto x = WSConn::Dial(WSURLWithToken(*ParseUpstream(url), mint(url, "g1", "x")), {}, 10s, root, 1 << 20);
  ASSERT_TRUE(x) << x.error().message();
  // The envelope claims to come from "a", but the connection was opened with a token for "x".
  ASSERT_TRUE((*x)->Write(R"({"type":"offer","from_node_id":"a","to_node_id":"b","sdp":"forged"})"));
  ASSERT_TRUE(fromXatB.waitFor("offer:x:forged"));
  std::this_thread::sleep_for(200ms);  // let anything misrouted arrive before checking its absence
  EXPECT_EQ(fromAatB.count("offer:a:b:forged"), 0u);
  EXPECT_TRUE(atC.all().empty());
  (*x)->Close();
}

TEST_F(HubE2E, RedialsAfterTheServerRestarts) {
  startServer();
  std::string addr = server->addr();
  std::string url = server->url();
  auto a = startHub(url, mint(url, "g1", "a"), "a");
  auto b = startHub(url, mint(url, "g1", "b"), "b");
  auto& inA = inbox();
  collectAnnounces(*a, inA);
  for (auto& h : hubs) h->Start(root);
  // Both first: the count of connections below must include each one's first.
  ASSERT_TRUE(logs.waitFor({"msg=\"signaling connected\"", "node=a"}));
  ASSERT_TRUE(logs.waitFor({"msg=\"signaling connected\"", "node=b"}));

  server->stop();
  ASSERT_TRUE(logs.waitFor({"msg=\"signaling disconnected\"", "node=a"}));
  // While the link is down, Send fails at once with errNotConnected instead of holding the message
  // for later.
  auto st = a->Send({.type = "offer", .toNodeID = "b"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errNotConnected));

  // The hubs know only the old url, so the new server has to take the same address.
  startServer(addr);
  // The log still holds the first connection, so the second matching line is the one that shows
  // the redial.
  ASSERT_TRUE(logs.waitFor({"msg=\"signaling connected\"", "node=a"}, 2, 60s));
  ASSERT_TRUE(logs.waitFor({"msg=\"signaling connected\"", "node=b"}, 2, 60s));
  // Announces from before the restart are still in the inbox, so only a rise above this number
  // proves a new one. It is taken before the lock because count() locks mu itself.
  size_t before = inA.count("b||0");
  std::unique_lock lk(inA.mu);
  EXPECT_TRUE(inA.cv.wait_for(lk, 20s, [&] {
    // Counts the items directly, since calling count() here would lock a mutex this thread already
    // holds.
    return static_cast<size_t>(std::count(inA.items.begin(), inA.items.end(), "b||0")) > before;
  })) << "no announce after the restart";
}

TEST_F(HubE2E, RefusedTokenIsLoggedAsDisconnected) {
  startServer();
  std::string url = server->url();
  // The claims are the ones a valid token would have. The signature alone is wrong.
  std::string foreign = mint(url, "g1", "a", "", 0, "a-different-secret-0123456789abc");
  auto a = startHub(url, foreign, "a");
  a->Start(root);
  // Waiting for two lines shows that a refusal does not end the redialling.
  ASSERT_TRUE(logs.waitFor({"level=WARN", "msg=\"signaling disconnected\"", "node=a", "401"}, 2));
  EXPECT_TRUE(server->waitFor("msg=\"token refused\""));
  EXPECT_EQ(server->count("msg=\"client connected\""), 0u);
  // Announces still fall due while there is no link. They are skipped with a log line.
  EXPECT_TRUE(logs.waitFor({"msg=\"announce skipped\"", "err=\"signaling not connected\""}));
  for (auto& l : logs.lines()) EXPECT_EQ(l.text.find(foreign), std::string::npos) << "token in log: " << l.text;
}

TEST_F(HubE2E, RedialWaitsGrowThenStayAtTheCap) {
  // A port with nothing listening: every dial is refused at once.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port field is zero, so the system assigns a free one. The socket never listens and is
  // closed again once its port is known.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  std::string url = "http://localhost:" + std::to_string(ntohs(sa.sin_port));

  Timing t = fastTiming();
  t.firstReconnectDelay = 40ms;
  t.maxReconnectDelay = 300ms;
  auto a = startHub(url, "tok", "a", "", 0, t);
  a->Start(root);
  // Seven disconnects give the six gaps that are compared below.
  ASSERT_TRUE(logs.waitFor({"msg=\"signaling disconnected\""}, 7, 60s));
  auto lines = logs.matching({"msg=\"signaling disconnected\""});
  // The url was given with "localhost", yet the log shows the numeric address.
  EXPECT_NE(lines[0].text.find("url=http://127.0.0.1:"), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[0].text.find("err=\"dial: Connection refused\""), std::string::npos) << lines[0].text;
  // The wait doubles as long as it is below the 300 ms maximum: 40, 80, 160, then 320, where it
  // stays. The last doubling starts from 160, so the settled wait lies a little above the maximum.
  const long expected[] = {40, 80, 160, 320, 320, 320};
  for (size_t i = 0; i < 6; ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(lines[i + 1].at - lines[i].at).count();
    // Only a lower bound, because dialling and a busy machine can lengthen a gap. With 2 ms of
    // slack, the first must be at least 38 ms.
    EXPECT_GE(gap, expected[i] - 2) << "wait " << i;
  }
}

TEST_F(HubE2E, ServerRefusesUnauthenticatedAndOversized) {
  startServer();
  std::string url = server->url();
  auto base = *ParseUpstream(url);
  // Expects the dial to fail and returns the error text, in which the caller looks for the HTTP
  // status.
  auto refuse = [&](const std::string& wsURL) {
    auto c = WSConn::Dial(wsURL, {}, 10s, root, 1 << 20);
    EXPECT_FALSE(c) << wsURL;
    return c ? std::string() : c.error().message();
  };
  EXPECT_NE(refuse("ws://" + server->addr() + "/ws").find("401"), std::string::npos);
  EXPECT_NE(refuse(WSURLWithToken(base, "")).find("401"), std::string::npos);
  EXPECT_NE(refuse(WSURLWithToken(base, "not.a.token")).find("401"), std::string::npos);
  EXPECT_NE(refuse(WSURLWithToken(base, mint(url, "", "a"))).find("401"), std::string::npos);  // no group
  // The token is valid here, so the path alone is the reason for the refusal.
  EXPECT_NE(refuse("ws://" + server->addr() + "/other?token=" + mint(url, "g", "a")).find("404"), std::string::npos);

  auto big = WSConn::Dial(WSURLWithToken(base, mint(url, "g1", "big")), {}, 10s, root, 1 << 20);
  ASSERT_TRUE(big) << big.error().message();
  // The sdp alone is 70 * 1024 = 71680 bytes, which the server has to treat as too large.
  std::string huge = R"({"type":"offer","to_node_id":"b","sdp":")" + std::string(70 * 1024, 'x') + "\"}";
  (void)(*big)->Write(huge);
  // A timeout would make this Read fail as well, so the server's own disconnect line below is
  // needed to show that it ended the connection.
  auto r = (*big)->Read(20s, root);
  EXPECT_FALSE(r) << "server kept a connection that sent an oversized message";
  EXPECT_TRUE(server->waitFor("msg=\"client disconnected\""));
  EXPECT_TRUE(server->running());
}

TEST_F(HubE2E, ServerSurvivesVanishingClients) {
  startServer();
  std::string url = server->url();
  auto base = *ParseUpstream(url);
  for (int i = 0; i < 20; ++i) {
    // Each client has its own node id, v0 to v19, so none of them takes the place of another.
    auto c = WSConn::Dial(WSURLWithToken(base, mint(url, "g1", "v" + std::to_string(i))), {}, 10s, root, 1 << 20);
    ASSERT_TRUE(c) << c.error().message();
    (void)(*c)->Write(R"({"type":"peer.announce"})");
    (*c)->Close();  // gone without a close frame
  }
  // Half an upgrade request, then gone.
  for (int i = 0; i < 5; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    auto ep = parseWSURL("ws://" + server->addr());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(ep->port)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The request breaks off inside a header name. The length leaves out the literal's closing
    // zero byte.
    const char part[] = "GET /ws?token=x HTTP/1.1\r\nHost: a\r\nUpgr";
    ASSERT_GT(write(fd, part, sizeof part - 1), 0);
    close(fd);
  }
  // Twenty lines are expected for the twenty clients that completed the upgrade. The five broken
  // requests are not needed to reach that number.
  EXPECT_TRUE(server->waitFor("msg=\"client disconnected\"", 20));

  // After all that, two ordinary hubs must still be able to exchange a message.
  auto a = startHub(url, mint(url, "g1", "a"), "a");
  auto b = startHub(url, mint(url, "g1", "b"), "b");
  auto& got = inbox();
  b->Bind("a", [&](const Envelope& e) { got.add(e.sdp); });
  for (auto& h : hubs) h->Start(root);
  connected(*a);
  connected(*b);
  ASSERT_TRUE(a->Send({.type = "answer", .toNodeID = "b", .sdp = "still-alive"}));
  EXPECT_TRUE(got.waitFor("still-alive"));
  EXPECT_TRUE(server->running());
}

// Connections that never send an upgrade request fill the server's cap and exceed the
// per-address limit: a device still connects at once, taking the place of the oldest
// silent one, and a connection that has begun its request is not the one closed.
TEST_F(HubE2E, SilentConnectionsDoNotLockDevicesOut) {
  startServer("127.0.0.1:0", {"-max-connections", "200"});
  std::string url = server->url();
  auto ep = parseWSURL("ws://" + server->addr());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(ep->port)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto dial = [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  };
  // Opened before all the silent connections, so it is the oldest. If it survives, that is because
  // it has begun its request, not because of its age.
  int begun = dial();
  const char part[] = "GET /ws?token=x HTTP/1.1\r\nHost: a\r\n";
  ASSERT_GT(write(begun, part, sizeof part - 1), 0);
  std::vector<int> silent;
  // With the one above, 301 connections meet a cap of 200, so the server has to close some before
  // the hub dials.
  for (int i = 0; i < 300; ++i) silent.push_back(dial());
  auto t0 = std::chrono::steady_clock::now();
  auto a = startHub(url, mint(url, "g1", "a"), "a");
  a->Start(root);
  connected(*a);
  // The time covers creating the hub, dialling and the upgrade.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The half-sent request is still open: the rest of it gets its answer.
  const char rest[] = "\r\n";
  ASSERT_GT(write(begun, rest, sizeof rest - 1), 0);
  char answer[64] = {};
  pollfd p{begun, POLLIN, 0};
  // Waits at most ten seconds, so a connection the server has forgotten fails the test instead of
  // hanging it.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  // Reads at most 63 bytes into a zeroed buffer, so the text always ends in a zero byte.
  ASSERT_GT(read(begun, answer, sizeof answer - 1), 0);
  // Not an upgrade: refused, but answered (the connection kept its place).
  EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 426", 0), 0u) << answer;
  close(begun);
  for (int fd : silent) close(fd);
  EXPECT_TRUE(server->running());
}

TEST_F(HubE2E, TokenSubcommandMintsAcceptedTokens) {
  startServer();
  std::string url = server->url();
  // The secret goes in through the environment, not as an argument. A shell runs the line, hence
  // the quotes around the name with a space.
  std::string cmd = "KIVO_SIGNAL_SECRET=" + kSecret + " " + SignalProcess::binary() +
                    " token -group g1 -node-id cli-node -device-name 'Cli Box' -device-type 4 -signaling-url " + url;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[2048] = {};
  // The token is expected on the first line of output, and its line end is cut off below.
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  ASSERT_EQ(pclose(p), 0);
  std::string token(buf);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  auto claims = parseTokenClaims(token);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->nodeID, "cli-node");
  EXPECT_EQ(claims->signalingURL, url);
  EXPECT_EQ(claims->deviceName, "Cli Box");
  EXPECT_EQ(claims->deviceType, 4);
  // The url and node id come from the token's own claims, so this checks that a minted token is
  // enough to set up a hub.
  auto hub = startHub(claims->signalingURL, token, claims->nodeID);
  hub->Start(root);
  connected(*hub);
  // Without a secret the command refuses to run.
  std::string noSecret = "env -u KIVO_SIGNAL_SECRET " + SignalProcess::binary() + " token -group g 2>/dev/null";
  // The variable is removed for this run, as the test's own environment might have it set.
  EXPECT_NE(system(noSecret.c_str()), 0);
}

// The Hub against scripted servers.
class HubRobustness : public HubE2E {};

TEST_F(HubRobustness, DropsGarbageAndEnvelopesForOthers) {
  // The good announce comes last. Messages arrive in order, so once it is seen the earlier ones
  // have been dealt with and their absence can be checked without a pause.
  FakeServer srv(FakeServer::Mode::Script,
                 {"garbage", "binary:\x01\x02", R"({"type":5})", R"({"type":"offer","from_node_id":"p","to_node_id":"other","sdp":"x"})",
                  R"({"type":"offer","from_node_id":"p","to_node_id":"me","sdp":"y"})",
                  R"({"type":"peer.announce","from_node_id":"me"})",
                  R"({"type":"peer.announce","from_node_id":"p","device_name":"P","device_type":2})"});
  auto hub = startHub(srv.url(), "tok", "me");
  auto& routed = inbox();
  auto& announced = inbox();
  hub->Bind("p", [&](const Envelope& e) { routed.add(e.sdp); });
  collectAnnounces(*hub, announced);
  hub->Start(root);
  ASSERT_TRUE(announced.waitFor("p|P|2"));
  // The offer addressed to "other" is dropped, though its sender has a handler.
  EXPECT_EQ(routed.all(), std::vector<std::string>{"y"});
  // The announce that carries the hub's own id is not reported.
  EXPECT_EQ(announced.all(), std::vector<std::string>{"p|P|2"});
  EXPECT_TRUE(logs.matching({"msg=\"signaling disconnected\""}).empty());
  // A single connection shows that bad messages are skipped without giving up the link.
  EXPECT_EQ(srv.accepted(), 1);
}

TEST_F(HubRobustness, SilentServerIsDroppedAndRedialled) {
  FakeServer srv(FakeServer::Mode::Silent);
  Timing t = fastTiming();
  // The hub's own announces go out every 100 ms, yet the timeout must still strike, since nothing
  // comes back.
  t.readTimeout = 300ms;
  auto hub = startHub(srv.url(), "tok", "me", "", 0, t);
  hub->Start(root);
  // A second timeout can occur only after a redial.
  ASSERT_TRUE(logs.waitFor({"msg=\"signaling disconnected\"", "i/o timeout"}, 2));
  EXPECT_GE(srv.accepted(), 2);
}

TEST_F(HubRobustness, PingsKeepTheLinkAndAreAnswered) {
  FakeServer srv(FakeServer::Mode::Ping, {}, 100ms);
  Timing t = fastTiming();
  t.readTimeout = 1500ms;  // well above the ping interval, far below the test's length
  auto hub = startHub(srv.url(), "tok", "me", "", 0, t);
  hub->Start(root);
  connected(*hub);
  // Run for several read timeouts: pings alone must keep the connection.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until && srv.pongs().size() < 40) std::this_thread::sleep_for(50ms);
  // Two more read timeouts, 3 s in all, in which the link must hold on pings alone.
  std::this_thread::sleep_for(2 * t.readTimeout);
  EXPECT_EQ(srv.accepted(), 1);
  EXPECT_TRUE(logs.matching({"msg=\"signaling disconnected\""}).empty());
  auto pings = srv.pings(), pongs = srv.pongs();
  ASSERT_GE(pongs.size(), 5u);
  // Pings carry p0, p1 and so on, and each pong must echo the one at the same place. With a single
  // connection the order is fixed.
  for (size_t i = 0; i < pongs.size(); ++i) EXPECT_EQ(pongs[i], pings[i]);
}

TEST_F(HubRobustness, OversizedMessageOrCloseFrameLeadsToRedial) {
  // 2 << 20 is 2097152 bytes, more than the hub takes in one message. The script starts over on
  // each connection, so every redial meets it again.
  FakeServer srv(FakeServer::Mode::Script, {std::string(2 << 20, 'x')});
  auto hub = startHub(srv.url(), "tok", "me");
  hub->Start(root);
  ASSERT_TRUE(logs.waitFor({"msg=\"signaling disconnected\""}, 2));
  EXPECT_GE(srv.accepted(), 2);

  FakeServer closing(FakeServer::Mode::Script, {"close"});
  auto hub2 = startHub(closing.url(), "tok", "me2");
  hub2->Start(root);
  // The first hub is still redialling and logging, so the node name is needed to count the lines
  // of this one.
  ASSERT_TRUE(logs.waitFor({"msg=\"signaling disconnected\"", "node=me2"}, 2));
  EXPECT_GE(closing.accepted(), 2);
}

TEST_F(HubRobustness, StopsPromptlyWhenCancelled) {
  FakeServer srv(FakeServer::Mode::Silent);
  auto hub = startHub(srv.url(), "tok", "me");  // 90 s read deadline
  hub->Start(root);
  connected(*hub);
  root.cancel();
  // The server never sends anything, so without the cancel the pending read would last far longer
  // than these ten seconds.
  EXPECT_TRUE(hub->WaitStopped(10s));
  auto st = hub->Send({.type = "offer", .toNodeID = "x"});
  ASSERT_FALSE(st);
  // A stopped hub reports the same error as one that has lost its link.
  EXPECT_TRUE(st.error().is(errNotConnected));
}

}  // namespace
}  // namespace kivo::signaling

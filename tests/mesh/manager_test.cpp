// The session manager over the WebRTC fake and the in-memory signaling relay: announces
// become sessions, roles follow the id order, the device registry and hook hear of it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "mesh/manager.hpp"
#include "mesh/rtc/fake.hpp"
#include "fake_signal.hpp"

namespace kivo::mesh {
namespace {

using namespace std::chrono_literals;
using testing::FakeSignal;

const std::string storage = "0123456789abcdef0123456789abcdef";

class Registry final : public DeviceRegistry {
 public:
  Status SetDeviceOnline(const std::string& id, bool online) override {
    std::lock_guard lk(mu);
    this->online[id] = online;
    cv.notify_all();
    return ok();
  }
  Status UpsertMeshDevice(const std::string& id, const std::string& name, std::int64_t type) override {
    std::lock_guard lk(mu);
    if (!names.contains(id)) names[id] = name;
    types[id] = type;
    ++upserts;
    return ok();
  }
  bool waitOnline(const std::string& id, bool want, std::chrono::milliseconds d = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return online.contains(id) && online[id] == want; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, bool> online;
  std::map<std::string, std::string> names;
  std::map<std::string, std::int64_t> types;
  int upserts = 0;
};

class Observer final : public PeerObserver {
 public:
  void OnPeerConnected(const std::shared_ptr<Peer>& p) override {
    std::lock_guard lk(mu);
    events.push_back("+" + p->NodeID());
    cv.notify_all();
  }
  void OnPeerDisconnected(const std::string& id) override {
    std::lock_guard lk(mu);
    events.push_back("-" + id);
    cv.notify_all();
  }
  // The observer hears of a peer after the registry does.
  bool waitCount(std::size_t n, std::chrono::milliseconds d = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return events.size() >= n; });
  }
  void OnPeerFrame(const std::string&, std::span<const std::uint8_t>) override {}
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return events;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
};

Manager::Options fastOptions() {
  Manager::Options o;
  o.timings.offerRepeat = 100ms;
  o.timings.connectLimit = 3s;
  o.timings.pairingLimit = 3s;
  o.timings.dataChannelWait = 3s;
  return o;
}

struct Node {
  Node(FakeSignal& sig, rtc::FakeNetwork net, std::string id, std::string secret, CancelToken root,
       Manager::Options opts = fastOptions())
      : link(sig.link(id)),
        manager(LocalProfile{id, "dev-" + id, 1}, secret, &obs, link, std::make_shared<rtc::FakeFactory>(net), opts) {
    manager.SetDeviceRegistry(&registry);
    manager.SetDeviceChangeHook([this] { ++hookCalls; });
    manager.Start(root);
  }
  std::shared_ptr<FakeSignal::Node> link;
  Registry registry;
  Observer obs;
  std::atomic<int> hookCalls{0};
  Manager manager;
};

struct ManagerTest : ::testing::Test {
  FakeSignal sig;
  rtc::FakeNetwork net;
  DeadlineTimers timers;  // declared before every token that may register with it
  CancelToken root = CancelToken::make(timers);
  void TearDown() override { root.cancel(); }
};

TEST_F(ManagerTest, AnnouncesPairTwoNodesAndRolesFollowTheIdOrder) {
  Node a(sig, net, "node-a", storage, root);
  Node b(sig, net, "node-b", "  " + storage + "\n", root);  // the secret is trimmed
  sig.announce("node-b", "Desktop", 2);
  sig.settle();
  // A's id is smaller: A offers and waits; B answers once it hears A. A announces at
  // once, so that B need not wait for A's next periodic announce.
  EXPECT_TRUE(a.manager.Status("node-b").found);
  EXPECT_FALSE(b.manager.Status("node-a").found);
  EXPECT_EQ(a.link->announcedNow.load(), 1);
  EXPECT_EQ(b.link->announcedNow.load(), 0);
  sig.announce("node-a", "Laptop", 1);
  ASSERT_TRUE(a.registry.waitOnline("node-b", true));
  ASSERT_TRUE(b.registry.waitOnline("node-a", true));
  auto st = a.manager.Status("node-b");
  EXPECT_EQ(st.state, "connected");
  EXPECT_EQ(st.handshake, "done");
  EXPECT_TRUE(st.found);
  EXPECT_EQ(a.registry.names["node-b"], "Desktop");
  EXPECT_EQ(a.registry.types["node-b"], 2);
  ASSERT_TRUE(a.obs.waitCount(1));
  EXPECT_GE(a.hookCalls.load(), 2);  // the announce and the pairing
  EXPECT_EQ(a.obs.get(), std::vector<std::string>{"+node-b"});

  // Announces while connected start nothing new, and are not answered.
  const int before = a.link->announcedNow.load();
  sig.announce("node-b", "Renamed", 2);
  sig.settle();
  EXPECT_EQ(a.manager.Status("node-b").state, "connected");
  EXPECT_EQ(a.link->announcedNow.load(), before);
  EXPECT_EQ(a.registry.names["node-b"], "Desktop");

  // A requested disconnect reports once; the next announce pairs again.
  a.manager.Disconnect("node-b");
  ASSERT_TRUE(a.registry.waitOnline("node-b", false));
  EXPECT_FALSE(a.manager.Status("node-b").found);
  ASSERT_TRUE(b.registry.waitOnline("node-a", false));
  sig.announce("node-b");
  sig.announce("node-a");
  ASSERT_TRUE(a.registry.waitOnline("node-b", true));
  ASSERT_TRUE(a.obs.waitCount(3));
  EXPECT_EQ(a.obs.get(), (std::vector<std::string>{"+node-b", "-node-b", "+node-b"}));
}

TEST_F(ManagerTest, IgnoredAnnounces) {
  Node a(sig, net, "node-a", storage, root);
  Node noSecret(sig, net, "node-z", "  ", root);
  a.manager.onAnnounce("node-a", "me", 0);   // itself
  a.manager.onAnnounce(" \t", "blank", 0);   // empty after trimming
  noSecret.manager.onAnnounce("node-a", "x", 0);
  EXPECT_EQ(a.registry.upserts, 0);
  EXPECT_EQ(noSecret.registry.upserts, 0);
  EXPECT_FALSE(noSecret.manager.Status("node-a").found);

  // Ids are trimmed; names are cut at 128 bytes on a character boundary.
  std::string longName = std::string(127, 'n') + "\xC3\xA9" + "tail";
  a.manager.onAnnounce("  node-q ", longName, 3);
  EXPECT_EQ(a.registry.names["node-q"], std::string(127, 'n'));
  EXPECT_TRUE(a.manager.Status("node-q").found);
}

TEST_F(ManagerTest, AtMostMaxConnectingSessionsNegotiate) {
  auto opts = fastOptions();
  opts.maxConnecting = 2;
  opts.timings.connectLimit = 30s;
  Node a(sig, net, "node-a", storage, root, opts);
  for (auto id : {"node-p", "node-q", "node-r"}) a.manager.onAnnounce(id, "", 0);
  EXPECT_TRUE(a.manager.Status("node-p").found);
  EXPECT_TRUE(a.manager.Status("node-q").found);
  EXPECT_FALSE(a.manager.Status("node-r").found);  // waits for its next announce
  EXPECT_EQ(a.registry.upserts, 3);                // but the device is recorded
}

TEST_F(ManagerTest, FailedPairingIsVisibleInTheStatus) {
  Node a(sig, net, "node-a", storage, root);
  Node b(sig, net, "node-b", "ffffffffffffffffffffffffffffffff", root);
  sig.announce("node-b");
  sig.announce("node-a");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  Manager::PeerStatus st;
  while (std::chrono::steady_clock::now() < deadline) {
    st = a.manager.Status("node-b");
    if (!st.found && !st.error.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(st.found);
  EXPECT_EQ(st.state, "disconnected");
  EXPECT_EQ(st.error, "storage verify failed");
  EXPECT_TRUE(a.obs.get().empty());
  EXPECT_FALSE(a.registry.online.contains("node-b"));
}

// A node restarted within a second: the old process's connections are still standing
// (nobody has noticed it die) when the new one announces. Whichever end restarted, its
// peers pair with the new process at once, on one session each, and the sessions
// between the other nodes stay up.
TEST_F(ManagerTest, RestartedNodePairsAgainAtOnceAndOtherSessionsStay) {
  for (std::string restarted : {"node-a", "node-c"}) {  // the offerer of every pair, then the answerer
    SCOPED_TRACE(restarted);
    FakeSignal sig;
    rtc::FakeNetwork net;
    std::map<std::string, std::unique_ptr<Node>> nodes;
    for (auto id : {"node-a", "node-b", "node-c"}) nodes[id] = std::make_unique<Node>(sig, net, id, storage, root);
    for (auto id : {"node-a", "node-b", "node-c"}) sig.announce(id);
    for (auto& [id, n] : nodes) ASSERT_TRUE(n->obs.waitCount(2)) << id;

    // The old process stays in memory, frozen, its connections open: like kill -9 before
    // the peers' stacks notice. The new one takes over its signaling route.
    auto old = std::move(nodes[restarted]);
    nodes[restarted] = std::make_unique<Node>(sig, net, restarted, storage, root);
    auto started = std::chrono::steady_clock::now();
    for (auto id : {"node-a", "node-b", "node-c"}) sig.announce(id);  // one round of announces, no more
    ASSERT_TRUE(nodes[restarted]->obs.waitCount(2));
    // Well within one connect limit of the old sessions: they were replaced, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, fastOptions().timings.connectLimit);

    for (auto& [id, n] : nodes) {
      if (id == restarted) continue;
      ASSERT_TRUE(n->obs.waitCount(4)) << id;
      auto ev = n->obs.get();
      EXPECT_EQ(std::vector<std::string>(ev.begin() + 2, ev.end()),
                (std::vector<std::string>{"-" + restarted, "+" + restarted}))
          << id;
      EXPECT_EQ(n->manager.Status(restarted).state, "connected");
      EXPECT_EQ(nodes[restarted]->manager.Status(id).handshake, "done");
    }
    old->manager.Stop();
  }
}

TEST_F(ManagerTest, StopEndsSessionsAndJoinsTheirThreads) {
  Node a(sig, net, "node-a", storage, root);
  Node b(sig, net, "node-b", storage, root);
  sig.announce("node-b");
  sig.announce("node-a");
  ASSERT_TRUE(a.registry.waitOnline("node-b", true));
  a.manager.Stop();
  EXPECT_FALSE(a.manager.Status("node-b").found);
  EXPECT_TRUE(a.registry.waitOnline("node-b", false, 1ms));  // reported before Stop returned
  a.manager.onAnnounce("node-b", "", 0);                     // no new session after Stop
  EXPECT_FALSE(a.manager.Status("node-b").found);
}

}  // namespace
}  // namespace kivo::mesh

// The device routes and the peer-connection routes over a real listener and store, with
// a fake session manager where a started mesh is needed.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "mgmt_fixture.hpp"

namespace json = boost::json;
using kivo::mgmt::MeshControl;
using kivo::testing::ManagementServer;
using kivo::testing::Reply;

namespace {

// Answers Status from a table (defaults for peers not in it) and records every call.
class FakeMesh : public MeshControl {
 public:
  // The table is fixed at construction, so a test scripts each peer's answer before the first
  // request; with the default empty table each peer gets PeerStatus{}.
  explicit FakeMesh(std::map<std::string, PeerStatus> peers = {}) : peers_(std::move(peers)) {}

  // The call is recorded before the lookup, so a peer missing from the table still shows up in
  // statusCalls(). The lock is needed because the listener calls this from its own side while the
  // test thread reads the lists.
  PeerStatus Status(const std::string& remote) override {
    std::lock_guard lk(mu_);
    statusCalls_.push_back(remote);
    auto it = peers_.find(remote);
    // Looking up with find leaves the table as it was, where operator[] would add a row for an
    // unknown peer.
    return it == peers_.end() ? PeerStatus{} : it->second;
  }
  // Only records the request: the peer's scripted status stays the same afterwards.
  void Disconnect(const std::string& remote) override {
    std::lock_guard lk(mu_);
    disconnects_.push_back(remote);
  }

  // Hands out a copy made under the lock, so the test can compare it while further requests may
  // still append.
  std::vector<std::string> statusCalls() {
    std::lock_guard lk(mu_);
    return statusCalls_;
  }
  std::vector<std::string> disconnects() {
    std::lock_guard lk(mu_);
    return disconnects_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, PeerStatus> peers_;
  // Kept in order of arrival with repeats, so comparing the whole vector checks which peers were
  // asked, how often and in what order.
  std::vector<std::string> statusCalls_;
  std::vector<std::string> disconnects_;
};

// A set-up node with its management listener running.
struct SetUpServer : ManagementServer {
  // The order matters: setUp() posts to the listener, whose port is known only after start(). A
  // test that must change ctx before the routes are registered, or needs the node not set up, uses
  // ManagementServer itself.
  SetUpServer() {
    start();
    setUp();
  }
};

// Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function with a
// result. After a refusal the test therefore goes on, with the error object as the returned value.
json::object create(ManagementServer& s, const json::object& body) {
  Reply r = s.call("POST", "/api/v1/devices", json::serialize(body));
  EXPECT_EQ(r.status, 201) << r.body;
  return r.json().as_object();
}

// A missing member or one that is not a string throws, which fails the test rather than yielding
// an empty text.
std::string str(const json::object& o, std::string_view key) { return std::string(o.at(key).as_string()); }

// Boost.JSON keeps members in the order they were parsed, so the result shows the order on the
// wire. Comparing two objects with == ignores that order, hence this separate check.
std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

const std::vector<std::string> kDeviceMembers = {"id",           "name",       "status",    "device_type",
                                                 "remote_node_id", "created_at", "updated_at"};
// The exact bytes, trailing newline included. The routes give this without a mesh, for a device
// without a peer id, for an unknown device, and for a peer whose status is a default PeerStatus.
const std::string kIdleStatus = "{\"state\":\"disconnected\",\"handshake\":\"pending\"}\n";

}  // namespace

// The server listens but setUp() is not called, so the setup gate is still closed.
TEST(ManagementDevices, AllSevenRoutesAreGated) {
  ManagementServer s;
  s.start();
  struct Route {
    const char* method;
    const char* target;
  };
  // No device has the id "x": getting 503 and not 404 shows that the gate answers before any
  // lookup.
  for (auto rt : {Route{"GET", "/api/v1/devices"}, Route{"POST", "/api/v1/devices"},
                  Route{"GET", "/api/v1/devices/x"}, Route{"PATCH", "/api/v1/devices/x"},
                  Route{"POST", "/api/v1/devices/x/webrtc/connect"},
                  Route{"POST", "/api/v1/devices/x/webrtc/disconnect"},
                  Route{"GET", "/api/v1/devices/x/webrtc/status"}}) {
    // The body would be good enough to create a device, so the refusal can only come from the gate
    // and not from validation.
    auto r = s.call(rt.method, rt.target, std::string(rt.method) == "GET" ? "" : R"({"name":"n"})");
    EXPECT_EQ(r.status, 503) << rt.method << " " << rt.target;
    EXPECT_EQ(r.body, "{\"error\":\"setup required\"}\n") << rt.target;
  }
  // Asks the store directly, as the list route is gated too: the refused POST must not have left a
  // row.
  auto rows = s.st().ListDevices();
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST(ManagementDevices, CreateListAndGet) {
  SetUpServer s;
  auto empty = s.call("GET", "/api/v1/devices");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers["content-type"], "application/json");
  EXPECT_EQ(empty.body, "[]\n");

  auto phone = create(s, {{"name", "phone"}, {"device_type", 1}, {"remote_node_id", "node-p"}});
  EXPECT_EQ(keys(phone), kDeviceMembers);
  EXPECT_EQ(str(phone, "id").size(), 36u);
  EXPECT_EQ(str(phone, "name"), "phone");
  EXPECT_EQ(str(phone, "status"), "offline");
  EXPECT_EQ(phone.at("device_type").as_int64(), 1);
  EXPECT_EQ(str(phone, "remote_node_id"), "node-p");
  EXPECT_EQ(str(phone, "created_at").back(), 'Z');
  // Both stamps come from the fixture's clock, which stands still until a test advances it, so a
  // new row has equal times.
  EXPECT_EQ(phone.at("created_at"), phone.at("updated_at"));

  // Only the name is required; blanks are a name; unknown members and member case do
  // not matter.
  auto blanks = create(s, {{"name", "   "}});
  EXPECT_EQ(str(blanks, "name"), "   ");
  EXPECT_EQ(blanks.at("device_type").as_int64(), 0);
  EXPECT_EQ(str(blanks, "remote_node_id"), "");
  // A null remote_node_id is accepted, while CreateRefusals expects a number there to be refused.
  auto tablet = create(s, {{"NAME", "tablet"}, {"Device_Type", 3}, {"colour", "red"}, {"remote_node_id", nullptr}});
  EXPECT_EQ(str(tablet, "name"), "tablet");
  EXPECT_EQ(tablet.at("device_type").as_int64(), 3);


  auto list = s.call("GET", "/api/v1/devices");
  ASSERT_EQ(list.status, 200);
  // The rows were created as phone, blanks, tablet, so this order can only come from sorting; a
  // name of spaces sorts before letters.
  EXPECT_EQ(list.json(), (json::array{blanks, phone, tablet}));  // by name

  auto got = s.call("GET", "/api/v1/devices/" + str(phone, "id"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.json(), phone);
  EXPECT_EQ(keys(got.json().as_object()), kDeviceMembers);

  auto missing = s.call("GET", "/api/v1/devices/no-such-id");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "device not found");
}

TEST(ManagementDevices, CreateRefusals) {
  SetUpServer s;
  // This row serves twice: it is the name the 409 case collides with, and the only row that may be
  // left at the end.
  create(s, {{"name", "phone"}});
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Apart from the member under test the bodies are valid, so each error has one cause. A null
  // name counts as a missing one. -9999999999 does not fit 32 bits, yet must get the range message
  // and not "must be an integer". The limits are tried one step outside: type 4 against 0..3, 65
  // characters against 64.
  const std::vector<Case> cases = {
      {"{", 400, "invalid JSON: unexpected EOF"},
      {"[1]", 400, "invalid JSON: cannot read a JSON array as an object"},
      {R"({"name":5})", 400, "invalid JSON: member \"name\" must be a string, not a number"},
      {R"({"name":"x","device_type":"2"})", 400, "invalid JSON: member \"device_type\" must be an integer"},
      {R"({"name":"x","device_type":1.5})", 400, "invalid JSON: member \"device_type\" must be an integer"},
      {R"({"name":"x","remote_node_id":7})", 400,
       "invalid JSON: member \"remote_node_id\" must be a string, not a number"},
      {R"({})", 400, "name is required"},
      {R"({"name":null})", 400, "name is required"},
      {R"({"name":""})", 400, "name is required"},
      {R"({"name":"phone"})", 409, "device name already exists"},
      {R"({"name":"x","device_type":-9999999999})", 400, "device_type must be 0..3"},
      {R"({"name":"x","device_type":4})", 400, "device_type must be 0..3"},
      {R"({"name":")" + std::string(65, 'n') + R"("})", 400, "name must be at most 64 characters"},
      {R"({"name":")" + std::string(1000000, 'n') + R"("})", 400, "*"},  // refused, however
  };
  for (const auto& c : cases) {
    auto r = s.call("POST", "/api/v1/devices", c.body);
    // Either a limit on the body or the one on the name may refuse the huge request, so any 4xx
    // will do. The error text is not read, because error() throws unless the body is JSON with an
    // "error" member.
    if (c.error == "*") {
      EXPECT_GE(r.status, 400) << r.status;
      EXPECT_LT(r.status, 500) << r.status;
      continue;
    }
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  auto rows = s.st().ListDevices();
  ASSERT_TRUE(rows);
  // Only "phone" is there: no refused request stored anything.
  EXPECT_EQ(rows->size(), 1u);
  // 64 characters fit however many bytes they take.
  std::string longest;
  // This letter takes two bytes in UTF-8, so the name is 64 characters but 128 bytes; a limit
  // counted in bytes would refuse it.
  for (int i = 0; i < 64; ++i) longest += "\u00e9";
  EXPECT_EQ(s.call("POST", "/api/v1/devices", R"({"name":")" + longest + R"("})").status, 201);
}

// A pasted node id with stray blanks must still be the peer's row: the mesh finds it
// by the exact id, does not add a second row, and marks it online.
TEST(ManagementDevices, CreateTrimsTheRemoteNodeID) {
  SetUpServer s;
  auto d = create(s, {{"name", "laptop"}, {"remote_node_id", " \tnode-b\n "}});
  EXPECT_EQ(str(d, "remote_node_id"), "node-b");

  // These two calls stand for what the mesh does when the peer appears. Had the blanks been
  // stored, "node-b" would match no row and the upsert would add a second one.
  ASSERT_TRUE(s.st().UpsertMeshDevice("node-b", "announced name", 2));
  ASSERT_TRUE(s.st().SetDeviceOnline("node-b", true));
  auto rows = s.st().ListDevices();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The name the user gave stays; the one the peer announced does not replace it.
  EXPECT_EQ(rows->front().Name, "laptop");
  EXPECT_EQ(rows->front().Status, "online");
}

TEST(ManagementDevices, Patch) {
  SetUpServer s;
  auto phone = create(s, {{"name", "phone"}, {"device_type", 1}, {"remote_node_id", "node-p"}});
  // Exists only so that renaming the phone to "tablet" meets a taken name.
  create(s, {{"name", "tablet"}});
  const std::string path = "/api/v1/devices/" + str(phone, "id");
  // Timestamps have whole seconds: move the store's clock by one so a touch is visible.
  s.time->advance(1000);

  // An empty patch is valid and still renews updated_at.
  auto touched = s.call("PATCH", path, "{}");
  ASSERT_EQ(touched.status, 200) << touched.body;
  auto t = touched.json().as_object();
  EXPECT_EQ(keys(t), kDeviceMembers);
  EXPECT_NE(t.at("updated_at"), phone.at("updated_at"));
  // Putting the old stamp back lets one comparison cover all the other members.
  t["updated_at"] = phone.at("updated_at");
  EXPECT_EQ(t, phone);  // nothing else changed

  // The cases run in order against one row, so each states the row as the cases before it left it.
  // Moving or inserting a successful case changes what later ones must expect.
  struct Case {
    std::string body;
    int status;
    std::string error;          // for failures
    std::string name;           // the row's name afterwards
    std::int64_t type;          // the row's type afterwards
  };
  // Null leaves a member alone: the first case keeps the name and sets type 3, the second keeps
  // type 3 and renames. Blanks around a name are kept, unlike those around remote_node_id. From
  // the third on all are refusals, so the row stays the same; the one with an empty name and type
  // 0 shows that a patch is applied whole or not at all, since 0 alone would be valid.
  const std::vector<Case> cases = {
      {R"({"name":null,"device_type":3})", 200, "", "phone", 3},
      {R"({"device_type":null,"Name":"  my phone ","extra":[1]})", 200, "", "  my phone ", 3},
      {R"({"name":""})", 400, "name is required", "  my phone ", 3},
      {R"({"name":"","device_type":0})", 400, "name is required", "  my phone ", 3},
      {R"({"name":"tablet"})", 409, "device name already exists", "  my phone ", 3},
      {R"({"name":1})", 400, "invalid JSON: member \"name\" must be a string, not a number", "  my phone ", 3},
      {R"({"device_type":"x"})", 400, "invalid JSON: member \"device_type\" must be an integer", "  my phone ", 3},
      {"{", 400, "invalid JSON: unexpected EOF", "  my phone ", 3},
      {R"({"device_type":-1})", 400, "device_type must be 0..3", "  my phone ", 3},
      {R"({"name":")" + std::string(65, 'n') + R"("})", 400, "name must be at most 64 characters", "  my phone ", 3},
  };
  for (const auto& c : cases) {
    auto r = s.call("PATCH", path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(str(r.json().as_object(), "name"), c.name) << c.body;
      EXPECT_EQ(r.json().at("device_type").as_int64(), c.type) << c.body;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
    // Reads the row from the store because an error reply does not show whether something was
    // written before the refusal.
    auto row = s.st().GetDevice(str(phone, "id"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Name, c.name) << c.body;
    EXPECT_EQ(row->DeviceType, c.type) << c.body;
    // No case names remote_node_id, so the link to the peer must survive each patch.
    EXPECT_EQ(row->RemoteNodeID, "node-p") << c.body;
  }

  auto missing = s.call("PATCH", "/api/v1/devices/no-such-id", R"({"name":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "device not found");
}

TEST(ManagementDevices, ConnectionRoutesWithoutMesh) {
  SetUpServer s;
  auto d = create(s, {{"name", "laptop"}, {"remote_node_id", "node-b"}});
  // A known device and an unknown id get the same answers: these routes do not report 404, unlike
  // reading or patching a device.
  for (const auto& id : {str(d, "id"), std::string("no-such-id")}) {
    auto conn = s.call("POST", "/api/v1/devices/" + id + "/webrtc/connect");
    EXPECT_EQ(conn.status, 202) << id;
    EXPECT_EQ(conn.body, "") << id;
    auto disc = s.call("POST", "/api/v1/devices/" + id + "/webrtc/disconnect");
    EXPECT_EQ(disc.status, 204) << id;
    EXPECT_EQ(disc.body, "") << id;
    auto st = s.call("GET", "/api/v1/devices/" + id + "/webrtc/status");
    EXPECT_EQ(st.status, 200) << id;
    EXPECT_EQ(st.body, kIdleStatus) << id;
  }
}

TEST(ManagementDevices, ConnectionRoutesAskTheSessionManager) {
  SetUpServer s;
  // The values are state, handshake and error, in that order; an empty error is left out of the
  // reply.
  auto mesh = std::make_shared<FakeMesh>(std::map<std::string, MeshControl::PeerStatus>{
      {"node-b", {"connected", "done", ""}},
      {"node-c", {"failed", "failed", "storage verify failed"}},
      {"node-d", {"connecting", "pending", ""}},
  });
  // Stored after the listener has started, so the routes must look the manager up when a request
  // comes in. The test keeps its own pointer to read the recorded calls.
  s.ctx.meshRef.store(mesh);

  // Rows written as the store keeps them, stray blanks included (rows older than the
  // trimming create, or typed elsewhere): the routes must still find the peer.
  auto add = [&](std::string name, std::string remote) {
    kivo::store::Device row;
    row.Name = std::move(name);
    row.RemoteNodeID = std::move(remote);
    auto d = s.st().CreateDevice(row);
    EXPECT_TRUE(d) << row.Name;
    // A lambda with a result cannot use ASSERT, so a failed insert is reported above and yields an
    // empty id.
    return d ? d->ID : std::string();
  };
  const std::string b = add("b", "  node-b\t"), c = add("c", "node-c"), d = add("d", "node-d"), none = add("none", ""),
                    blank = add("blank", "   "), unknownPeer = add("gone", "node-z");

  struct Case {
    std::string id;
    std::string body;
  };
  const std::vector<Case> cases = {
      {b, "{\"state\":\"connected\",\"handshake\":\"done\"}\n"},
      {c, "{\"state\":\"failed\",\"handshake\":\"failed\",\"error\":\"storage verify failed\"}\n"},
      {d, "{\"state\":\"connecting\",\"handshake\":\"pending\"}\n"},
      {none, kIdleStatus},
      {blank, kIdleStatus},
      {unknownPeer, kIdleStatus},
      {"no-such-id", kIdleStatus},
  };
  for (const auto& k : cases) {
    auto r = s.call("GET", "/api/v1/devices/" + k.id + "/webrtc/status");
    EXPECT_EQ(r.status, 200) << k.id;
    EXPECT_EQ(r.body, k.body) << k.id;
  }
  // Rows without a peer id and unknown rows never reach the manager.
  EXPECT_EQ(mesh->statusCalls(), (std::vector<std::string>{"node-b", "node-c", "node-d", "node-z"}));

  // The ids without a peer stand between b and c, so c being reached shows that they are skipped
  // quietly, with the same 204.
  for (const auto& id : {b, none, blank, std::string("no-such-id"), c}) {
    auto r = s.call("POST", "/api/v1/devices/" + id + "/webrtc/disconnect");
    EXPECT_EQ(r.status, 204) << id;
    EXPECT_EQ(r.body, "") << id;
  }
  EXPECT_EQ(mesh->disconnects(), (std::vector<std::string>{"node-b", "node-c"}));

  // Connecting is only acknowledged: the manager is not asked to do anything.
  auto conn = s.call("POST", "/api/v1/devices/" + b + "/webrtc/connect");
  EXPECT_EQ(conn.status, 202);
  // The counts are still those from the checks above, two disconnects and four status calls.
  EXPECT_EQ(mesh->disconnects().size(), 2u);
  EXPECT_EQ(mesh->statusCalls().size(), 4u);
}

// The management routes over a real listener, configuration file and store.
#include <gtest/gtest.h>

#include <fstream>

#include "hlc/hlc.hpp"
#include "logging/capture.hpp"
#include "mgmt_fixture.hpp"
#include "verid/verid.hpp"

namespace json = boost::json;
using kivo::testing::makeToken;
using kivo::testing::ManagementServer;
using kivo::testing::Reply;

namespace {

const std::string kFullToken =
    makeToken(R"({"node_id":"node-b","signaling_url":" ws://127.0.0.1:9 ","device_name":"Laptop","device_type":2.9})");

// An empty secret leaves the member out altogether, so a call without the third argument tests a
// missing storage_secret and not an empty one.
std::string setupBody(std::string_view mode, std::string_view token, std::string_view secret = "") {
  json::object o;
  o["mode"] = mode;
  o["token"] = token;
  if (!secret.empty()) o["storage_secret"] = secret;
  return json::serialize(o);
}

// The members stand in the order of the real answer, because one test compares the serialized text
// and not just the values.
json::object status(bool complete, bool token, bool secret, bool url) {
  return json::object{{"setup_complete", complete},
                      {"has_token", token},
                      {"has_storage_secret", secret},
                      {"has_signaling_url", url}};
}

}  // namespace

TEST(ManagementSetup, BeforeSetupEverythingGatedAnswers503) {
  ManagementServer s;
  s.start();
  // The status route is outside the gate, since a client must be able to ask whether setup is
  // still needed.
  auto st = s.call("GET", "/api/v1/setup/status");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.headers["content-type"], "application/json");
  EXPECT_EQ(st.body, json::serialize(status(false, false, false, false)) + "\n");

  // This route is not gated either: it gives its own 404 while there is no secret, not the 503 of
  // the gate.
  auto info = s.call("GET", "/api/v1/storage/info");
  EXPECT_EQ(info.status, 404);
  EXPECT_EQ(info.body, "{\"error\":\"storage secret not set\"}\n");

  struct Gated {
    const char* method;
    const char* target;
  };
  // No bucket "photos" exists yet, but the answer is still 503: the gate runs before names, bodies
  // or queries are looked at.
  for (auto g : {Gated{"GET", "/api/v1/conflicts"}, Gated{"GET", "/api/v1/search?q=a"},
                 Gated{"GET", "/api/v1/storage/usage"}, Gated{"GET", "/api/v1/replication/progress"},
                 Gated{"GET", "/api/v1/replication/traffic"},
                 Gated{"PATCH", "/api/v1/buckets/photos"}, Gated{"GET", "/api/v1/buckets/photos/versions/a.jpg"},
                 Gated{"POST", "/api/v1/buckets/photos/resolve/a.jpg"}}) {
    // The methods that change something get a minimal JSON body; a GET is sent without one.
    auto r = s.call(g.method, g.target, std::string(g.method) == "GET" ? "" : "{}");
    EXPECT_EQ(r.status, 503) << g.target;
    EXPECT_EQ(r.body, "{\"error\":\"setup required\"}\n") << g.target;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << g.target;
  }
}

TEST(ManagementSetup, RefusedRequestsChangeNothing) {
  ManagementServer s;
  s.start();
  // The node already has an id before setup, which setup would replace by the token's node_id.
  // Comparing it afterwards shows whether a refused request got that far.
  const std::string before = s.cfg().Snapshot().NodeID;
  std::string padded = "h." + kivo::testing::b64url(R"({"node_id":"nn"})") + "==.s";
  struct Case {
    std::string body;
    std::string error;  // exact, or a prefix when it ends with '*'
  };
  // The rows also fix the order of the checks. An empty token is reported even with the wrong mode
  // "Create", and a wrong mode is reported although no secret was given. The mode must match
  // exactly: neither letter case nor a leading blank is forgiven.
  std::vector<Case> cases = {
      {"{", "invalid JSON: unexpected EOF"},
      {"", "invalid JSON: EOF"},
      {R"({"token":5,"mode":"create"})", "invalid JSON: member \"token\" must be a string, not a number"},
      {setupBody("create", "   "), "token is required"},
      {setupBody("Create", ""), "token is required"},
      {setupBody("create", "a.b"), "invalid token: not a valid JWT"},
      {setupBody("create", "a.b.c.d"), "invalid token: not a valid JWT"},
      {setupBody("create", padded), "invalid token: base64 decode: illegal base64 data at input byte 22"},
      {setupBody("create", "h." + kivo::testing::b64url("{x") + ".s"), "invalid token: json decode: *"},
      {setupBody("join", kFullToken, std::string(31, 'a')), "storage_secret must be 32 hex characters"},
      {setupBody("join", kFullToken, std::string(33, 'a')), "storage_secret must be 32 hex characters"},
      {setupBody("join", kFullToken), "storage_secret must be 32 hex characters"},
      {setupBody("join", kFullToken, std::string(31, 'a') + "g"),
       "storage_secret is not valid hex: invalid byte 'g' at position 31"},
      {setupBody("Create", kFullToken), "mode must be 'create' or 'join'"},
      {setupBody(" create", kFullToken), "mode must be 'create' or 'join'"},
      {setupBody("", kFullToken), "mode must be 'create' or 'join'"},
  };
  for (const auto& c : cases) {
    auto r = s.call("POST", "/api/v1/setup", c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400) << c.body;
    // The star is a marker of this table and not part of the message; it is cut off before the
    // prefix is compared.
    if (c.error.back() == '*') {
      EXPECT_EQ(r.error().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << c.body << " -> " << r.body;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
  // After all refusals the node must look untouched: status still all false, same id, and the
  // setup hook not run once.
  EXPECT_EQ(s.call("GET", "/api/v1/setup/status").json(), status(false, false, false, false));
  EXPECT_EQ(s.cfg().Snapshot().NodeID, before);
  EXPECT_EQ(s.hookCalls.load(), 0);
}

TEST(ManagementSetup, JoinStoresTheTrimmedLowerCaseSecretAndTheClaims) {
  ManagementServer s;
  s.start();
  // Blanks in front, a tab behind and upper-case digits in the first half: the stored secret must
  // come out trimmed and in lower case.
  std::string secret = "  0123456789ABCDEF0123456789abcdef\t";
  // The token has blanks and a newline around it as well. It must be stored equal to kFullToken,
  // since a later retry is recognised by comparing with what is kept.
  auto r = s.call("POST", "/api/v1/setup", setupBody("join", "  " + kFullToken + "\n", secret));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), status(true, true, true, true));

  auto d = s.cfg().Snapshot();
  EXPECT_EQ(d.StorageSecret, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(d.SignalingToken, kFullToken);
  EXPECT_EQ(d.SignalingURL, "ws://127.0.0.1:9");
  EXPECT_EQ(d.NodeID, "node-b");
  EXPECT_EQ(d.DeviceName, "Laptop");
  EXPECT_EQ(d.DeviceType, 2);

  // The joined node hands out the cleaned secret, so it matches what the other nodes of the group
  // hold in lower case.
  auto info = s.call("GET", "/api/v1/storage/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.json(), (json::object{{"storage_secret", "0123456789abcdef0123456789abcdef"}}));
  // Joining does not create the default buckets.
  EXPECT_TRUE(s.st().ListBuckets()->empty());
  EXPECT_EQ(s.hookCalls.load(), 1);
  // The gate opens without a restart.
  EXPECT_EQ(s.call("GET", "/api/v1/conflicts").status, 200);
}

TEST(ManagementSetup, CreateDrawsAFreshSecretAndSeedsBuckets) {
  ManagementServer s;
  s.start();
  // A valid secret is sent along on purpose. When creating a group it must be ignored and a new
  // one drawn, so the stored secret has to differ from this one.
  const std::string supplied(32, 'a');
  auto r = s.call("POST", "/api/v1/setup", setupBody("create", kFullToken, supplied));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), status(true, true, true, true));
  auto first = s.call("GET", "/api/v1/storage/info").json().as_object().at("storage_secret").as_string();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_NE(first, supplied);
  EXPECT_EQ(std::string(first).find_first_not_of("0123456789abcdef"), std::string::npos);
  // Seeding the default buckets is what sets "create" apart from "join", which leaves the store
  // empty.
  EXPECT_EQ(s.st().ListBuckets()->size(), kivo::store::DefaultBuckets.size());

  EXPECT_EQ(s.hookCalls.load(), 1);
}

// A set-up node keeps its group: another setup is refused, whatever its mode, and
// leaves the configuration alone; the same request again (a retry) answers as the first.
TEST(ManagementSetup, SetUpNodeRefusesAnotherSetupAndAnswersARetryAsBefore) {
  const std::string secret = "00112233445566778899aabbccddeeff";
  // Differs from kFullToken in id, name and type but keeps the signaling URL, so the token is what
  // makes the setup a different one.
  const std::string otherToken =
      makeToken(R"({"node_id":"node-x","device_name":"X","device_type":1,"signaling_url":"ws://127.0.0.1:9"})");
  // Each mode gets a server and store of its own, because a node can be set up just once.
  for (std::string mode : {"create", "join"}) {
    SCOPED_TRACE(mode);
    ManagementServer s;
    s.start();
    auto first = s.call("POST", "/api/v1/setup", setupBody(mode, kFullToken, secret));
    ASSERT_EQ(first.status, 200) << first.body;
    const auto before = s.cfg().Snapshot();

    // The retry sends the very same body, as a client does when the first answer was lost. It must
    // get 200 and the same text, not a 409.
    auto retry = s.call("POST", "/api/v1/setup", setupBody(mode, kFullToken, secret));
    EXPECT_EQ(retry.status, 200) << retry.body;
    EXPECT_EQ(retry.body, first.body);

    const std::string otherSecret(32, 'e');
    // (The mode is not kept: "create" with the token that set the node up is a retry.)
    for (const auto& body : {setupBody("create", otherToken), setupBody("join", otherToken, secret),
                             setupBody("join", kFullToken, otherSecret)}) {
      // The bodies are another token in either mode, and the right token with another secret. In a
      // join the secret has to match too, or the caller would believe the node is in a different
      // group.
      auto r = s.call("POST", "/api/v1/setup", body);
      EXPECT_EQ(r.status, 409) << body;
      EXPECT_EQ(r.error().rfind("node is already set up", 0), 0u) << r.body;
    }
    const auto after = s.cfg().Snapshot();
    EXPECT_EQ(after.StorageSecret, before.StorageSecret);
    EXPECT_EQ(after.SignalingToken, before.SignalingToken);
    EXPECT_EQ(after.NodeID, before.NodeID);
    // One run in total: the retry is answered without starting the mesh a second time.
    EXPECT_EQ(s.hookCalls.load(), 1);
  }
}

// Setup names the node's id; the open store, the configuration and the mesh (started
// from the configuration by the hook) all use it at once, without a restart.
TEST(ManagementSetup, SetupGivesStoreConfigAndMeshOneNodeID) {
  ManagementServer s;
  // The store is open before setup and has an id of its own. The assertion below guards the test's
  // point: with "node-b" from the start, a missed change of id would not be noticed.
  const std::string before = s.st().NodeID();
  ASSERT_NE(before, "node-b");
  std::string meshID;
  // The hook reads the configuration itself, so meshID records what was already in place when the
  // hook ran. If setup called the hook before updating the configuration, the old id would be seen
  // here.
  s.ctx.onSetup = [&]() -> kivo::Status {
    meshID = s.cfg().Snapshot().NodeID;
    return kivo::ok();
  };
  std::vector<kivo::store::Version> announced;  // what the replicator offers peers
  s.st().SetVersionHook([&](const kivo::store::Version& v) { announced.push_back(v); });
  // Bucket records are announced through a hook of their own, so they are collected apart from the
  // versions.
  std::vector<kivo::store::BucketRecord> bucketsAnnounced;
  s.st().SetBucketHook([&](const kivo::store::BucketRecord& r) { bucketsAnnounced.push_back(r); });
  s.start();
  ASSERT_EQ(s.call("POST", "/api/v1/setup", setupBody("create", kFullToken)).status, 200);

  const std::string nodeID(s.call("GET", "/api/v1/node").json().as_object().at("node_id").as_string());
  EXPECT_EQ(nodeID, "node-b");
  EXPECT_EQ(meshID, nodeID);
  EXPECT_EQ(s.st().NodeID(), nodeID);
  auto records = s.st().ListBucketRecords();
  ASSERT_TRUE(records);
  ASSERT_FALSE(records->empty());
  // The id is kept in two places in each record: the author field and the node part of its clock
  // stamp. Both must be the new one, so the store's clock has to change its id before the default
  // buckets are created.
  for (const auto& r : *records) {
    EXPECT_EQ(r.AuthorNode, nodeID) << r.BucketID;
    EXPECT_EQ(kivo::hlc::Parse(r.CreatedHLC)->NodeID, nodeID) << r.BucketID;
  }
  ASSERT_FALSE(bucketsAnnounced.empty());
  for (const auto& r : bucketsAnnounced) EXPECT_EQ(r.AuthorNode, nodeID) << r.BucketID;
  // A write after setup checks the open store once more: its author and its clock stamp must carry
  // the new id without reopening.
  auto v = s.st().PutVersion(records->front().BucketID, "k", "", kivo::store::readerFromString("x"));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->AuthorNode, nodeID);
  EXPECT_EQ(kivo::hlc::Parse(v->HLC)->NodeID, nodeID);
  // Exactly one announcement, the write above: creating the buckets announces bucket records but
  // no versions.
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].AuthorNode, nodeID);
  EXPECT_EQ(announced[0].HLC, v->HLC);
}

TEST(ManagementSetup, TokenWithoutSignalingURLLeavesTheGateClosed) {
  ManagementServer s;
  s.start();
  // A node_id that is a number and a device_type that is a string are read as missing claims, and
  // no signaling URL is given.
  auto r = s.call("POST", "/api/v1/setup", setupBody("create", makeToken(R"({"node_id":7,"device_type":"2"})")));
  ASSERT_EQ(r.status, 200) << r.body;
  // The request itself succeeds: the token is stored and a secret drawn. Setup still does not
  // count as complete without a signaling URL, so the gate stays closed although the answer is
  // 200.
  EXPECT_EQ(r.json(), status(false, true, true, false));
  auto d = s.cfg().Snapshot();
  EXPECT_EQ(d.NodeID, "");  // a claim of another type overwrites with the empty value
  EXPECT_EQ(d.DeviceType, 0);
  EXPECT_EQ(s.call("GET", "/api/v1/conflicts").status, 503);
}

TEST(ManagementSetup, HookFailureIsLoggedWithoutTokenOrSecret) {
  ManagementServer s;
  const std::string secret = "00112233445566778899aabbccddeeff";
  // The failure text contains both values, as a real error might quote them. The log has to remove
  // them from a message that was composed elsewhere.
  s.hookResult = kivo::fail("start mesh with token " + kFullToken + " and secret " + secret);
  s.start();
  // Capturing must begin before the request, or the warning would be missed.
  kivo::logging::CaptureLogs logs;
  auto r = s.call("POST", "/api/v1/setup", setupBody("join", kFullToken, secret));
  // A mesh that does not start does not undo the setup: the client gets the normal answer and the
  // failure goes to the log.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), status(true, true, true, true));
  // Waits for the request's own log line, so the scan below covers it as well.
  ASSERT_TRUE(logs.waitFor("request", std::chrono::seconds(10)));
  auto warn = logs.withMsg("post-setup mesh start failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("level=WARN"), std::string::npos) << warn[0];
  EXPECT_NE(warn[0].find("[redacted]"), std::string::npos) << warn[0];
  // Checks all captured lines and not just the warning, since the request line must not carry the
  // values either.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(kFullToken), std::string::npos) << line;
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST(ManagementSetup, SaveFailureAnswers500AndSkipsTheHook) {
  ManagementServer s;
  s.start();
  // A directory where the temporary configuration file must go makes every save fail
  // (not empty, so a failed save's clean-up cannot remove it).
  std::filesystem::create_directories(s.dir() / "config.json.tmp" / "keep");
  auto r = s.call("POST", "/api/v1/setup", setupBody("create", kFullToken));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error().rfind("failed to save config: ", 0), 0u) << r.body;
  // The save comes before the hook and the seeding of buckets. When it fails, neither may have
  // happened, or a node without a saved configuration would already be running.
  EXPECT_EQ(s.hookCalls.load(), 0);
  EXPECT_TRUE(s.st().ListBuckets()->empty());

  // The node route works without setup and reports a failed save in the same way.
  auto p = s.call("PATCH", "/api/v1/node", R"({"device_name":"x"})");
  EXPECT_EQ(p.status, 500);
  EXPECT_EQ(p.error().rfind("failed to save config: ", 0), 0u) << p.body;
}

TEST(ManagementNode, GetAndPatch) {
  ManagementServer s;
  s.start();
  auto d = s.cfg().Snapshot();
  auto g = s.call("GET", "/api/v1/node");
  ASSERT_EQ(g.status, 200);
  // Compared as text, so the order of members matters too. Both ports are strings, and the
  // management port is the one the server really got.
  EXPECT_EQ(g.body, json::serialize(json::object{{"node_id", d.NodeID},
                                                 {"port", "24420"},
                                                 {"management_port", s.port()},
                                                 {"device_name", d.DeviceName},
                                                 {"device_type", 0},
                                                 {"data_dir", d.DataDir},
                                                 {"s3_host", ""},
                                                 {"cors_origins", json::array{}},
                                                 {"s3_credentials_required", false}}) +
                        "\n");
  EXPECT_TRUE(std::filesystem::path(d.DataDir).is_absolute());

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Blank names include Unicode blanks such as the no-break space. The huge negative type gets the
  // range message, so it is not cut to a smaller integer first. Text after the JSON value is
  // refused, even another object. In the last row 2^20 letters plus the JSON around them exceed
  // the body limit, so the size is reported and not the name length.
  std::vector<Case> refused = {
      {"not json", 400, "invalid JSON: syntax error"},
      {R"({"device_type":"1"})", 400, "invalid JSON: member \"device_type\" must be an integer"},
      {R"({"device_name":"   "})", 400, "device_name must not be empty"},
      {R"({"device_name":"\u00a0\u3000\t"})", 400, "device_name must not be empty"},
      {R"({"device_type":-1})", 400, "device_type must be 0..3"},
      {R"({"device_type":4})", 400, "device_type must be 0..3"},
      {R"({"device_name":"Valid","device_type":9})", 400, "device_type must be 0..3"},
      {R"({"device_type":-9999999999})", 400, "device_type must be 0..3"},
      {R"({"device_name":")" + std::string(65, 'y') + R"("})", 400, "device_name must be at most 64 characters"},
      {R"({"device_name":")" + std::string(100000, 'y') + R"("})", 400, "device_name must be at most 64 characters"},
      {R"({"device_name":"y"} xyz)", 400, "invalid JSON: invalid character 'x' after top-level value"},
      {R"({"device_name":"y"}{"device_type":2})", 400, "invalid JSON: invalid character '{' after top-level value"},
      {R"({"device_name":")" + std::string(1 << 20, 'y') + R"("})", 413, "request body too large"},
  };
  for (const auto& c : refused) {
    auto r = s.call("PATCH", "/api/v1/node", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.error.back() == '*') EXPECT_EQ(r.error().rfind("invalid JSON: ", 0), 0u) << r.body;
    else EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // One refused body held a valid name next to a bad type. The unchanged snapshot shows that a
  // patch is applied as a whole or not at all.
  EXPECT_EQ(s.cfg().Snapshot(), d);

  // An empty patch is no error and answers with the current state, byte for byte as the GET did.
  auto e = s.call("PATCH", "/api/v1/node", "{}");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body, g.body);

  // The en space and the blank in front and the no-break space behind are trimmed, while the blank
  // inside the name stays.
  auto p = s.call("PATCH", "/api/v1/node", R"({"device_name":"\u2002 Kitchen PC\u00a0","device_type":3})");
  ASSERT_EQ(p.status, 200);
  EXPECT_EQ(p.json().as_object().at("device_name"), "Kitchen PC");
  EXPECT_EQ(p.json().as_object().at("device_type"), 3);
  // Zero is a real value and is stored, while null means "leave as it is". The two must not be
  // mixed up, or type 0 could not be set again.
  p = s.call("PATCH", "/api/v1/node", R"({"device_type":0,"device_name":null})");
  EXPECT_EQ(p.json().as_object().at("device_type"), 0);
  EXPECT_EQ(p.json().as_object().at("device_name"), "Kitchen PC");
  // Persisted, and no secret in the answer.
  std::ifstream f(s.dir() / "config.json");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(text.find("\"Kitchen PC\""), std::string::npos);
  EXPECT_EQ(p.body.find("secret"), std::string::npos);
  EXPECT_EQ(p.body.find("token"), std::string::npos);
}

TEST(ManagementBuckets, PatchMetadata) {
  ManagementServer s;
  s.start();
  s.setUp();
  // This route addresses the bucket by id, so the path stays valid through all the renames below.
  // The version routes take names instead.
  auto photos = *s.st().BucketIDByName("photos");
  const std::string path = "/api/v1/buckets/" + photos;

  // Sending a bucket its own name, here with blanks around it, is not a conflict with itself. As
  // the bucket has no retention rule, the answer leaves that member out.
  auto r = s.call("PATCH", path, R"({"name":"  photos ","icon":"","label":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"icon\":\"\",\"label\":\"\",\"name\":\"photos\"}\n");

  // 100 Cyrillic letters take 200 bytes in UTF-8. Accepting them and refusing 101 shows that the
  // label limit counts characters and not bytes.
  std::string cyr100, cyr101;
  for (int i = 0; i < 100; ++i) cyr100 += "ж";
  cyr101 = cyr100 + "ж";
  auto body = [](std::string name, std::string icon = "", std::string label = "") {
    return json::serialize(json::object{{"name", name}, {"icon", icon}, {"label", label}});
  };
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string error;  // empty: success
  };
  // The rows run in order on the same bucket, and each accepted one renames it: first to 128
  // letters, then to "p". "videos" is still held by another default bucket, hence the 409. "%20"
  // decodes to a blank id, which counts as missing and not as unknown.
  std::vector<Case> cases = {
      {path, body(std::string(128, 'a')), 200, ""},
      {path, body(std::string(129, 'a')), 400, "name must be Latin letters, digits, . _ -"},
      {path, body("my photos"), 400, "name must be Latin letters, digits, . _ -"},
      {path, body("фото"), 400, "name must be Latin letters, digits, . _ -"},
      {path, body("   "), 400, "name is required"},
      {path, "{}", 400, "name is required"},
      {path, "", 400, "invalid JSON: EOF"},
      {path, body("p", std::string(65, 'i')), 400, "icon too long"},
      {path, body("p", std::string(64, 'i')), 200, ""},
      {path, body("p", "", cyr100), 200, ""},
      {path, body("p", "", cyr101), 400, "label too long"},
      {path, body("videos"), 409, "name already in use"},
      {"/api/v1/buckets/no-such-id", body("x"), 404, "bucket not found"},
      {"/api/v1/buckets/%20", body("x"), 400, "bucket id is required"},
      {path, R"({"name":"p","retention":5})", 400, "invalid JSON: member \"retention\" must be an object, not a number"},
      {path, R"({"name":"p","retention":{"noncurrent_days":-1}})", 400,
       "invalid JSON: member \"noncurrent_days\" must be between 0 and 1000000"},
      {path, R"({"name":"p","retention":{"noncurrent_versions":"3"}})", 400,
       "invalid JSON: member \"noncurrent_versions\" must be an integer"},
  };
  for (const auto& c : cases) {
    auto res = s.call("PATCH", c.target, c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.status, c.status) << c.body << " " << res.body;
    if (c.error.empty()) continue;
    if (c.error.back() == '*') EXPECT_EQ(res.error().rfind("invalid JSON: ", 0), 0u) << res.body;
    else EXPECT_EQ(res.error(), c.error) << c.body;
  }
  auto buckets = *s.st().ListBuckets();
  auto it = std::find_if(buckets.begin(), buckets.end(), [&](auto& b) { return b.BucketID == photos; });
  ASSERT_NE(it, buckets.end());
  // The last accepted row set the name "p" and the 100-letter label. The refused rows after it,
  // all with other labels or none, must not have touched them.
  EXPECT_EQ(it->Name, "p");
  EXPECT_EQ(it->Label, cyr100);

  // The bucket's own retention rule: set, kept by a change without it, cleared by null.
  auto set = s.call("PATCH", path, R"({"name":"p","retention":{"noncurrent_days":30}})");
  ASSERT_EQ(set.status, 200) << set.body;
  // The part of the rule that was not given appears as null, so a client can tell "no limit" from
  // a limit of zero.
  EXPECT_EQ(set.json().at("retention"), (json::object{{"noncurrent_days", 30}, {"noncurrent_versions", nullptr}}));
  // This body has no retention member, which leaves the rule alone; an explicit null, further
  // down, removes it.
  ASSERT_EQ(s.call("PATCH", path, body("p", "i")).status, 200);
  // Reads the rule from the store each time, so the checks see what was saved and not what the
  // route answered.
  auto ruleOf = [&] {
    auto buckets = s.st().ListBuckets();
    for (const auto& b : *buckets)
      if (b.BucketID == photos) return b.Retention;
    return kivo::store::BucketRetention{};
  };
  EXPECT_EQ(ruleOf(), (kivo::store::BucketRetention{30, std::nullopt}));
  ASSERT_EQ(s.call("PATCH", path, R"({"name":"p","retention":null})").status, 200);
  EXPECT_TRUE(ruleOf().empty());
}

TEST(ManagementVersions, ListResolveAndConflicts) {
  ManagementServer s;
  s.start();
  s.setUp();
  // The store is called with the bucket's id while the routes below take its name. The rows they
  // return carry the id in "bucket".
  auto photos = *s.st().BucketIDByName("photos");
  const std::string key = "2024/trip/a.jpg";
  auto v1 = s.st().PutVersion(photos, key, "image/jpeg", kivo::store::readerFromString("first"));
  ASSERT_TRUE(v1) << v1.error().message();

  auto list = s.call("GET", "/api/v1/buckets/photos/versions/" + key);
  ASSERT_EQ(list.status, 200) << list.body;
  auto arr = list.json().as_array();
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_EQ(json::value_to<std::string>(arr[0].as_object().at("version_id")), v1->VersionID);
  EXPECT_EQ(json::value_to<std::string>(arr[0].as_object().at("bucket")), photos);
  EXPECT_EQ(json::value_to<std::string>(arr[0].as_object().at("key")), key);
  EXPECT_EQ(arr[0].as_object().at("is_current"), true);
  // The first version of a key follows nothing, which is shown as null and not as an empty array.
  EXPECT_TRUE(arr[0].as_object().at("predecessor").is_null());

  EXPECT_EQ(s.call("GET", "/api/v1/conflicts").body, "[]\n");

  // A concurrent version from another node (no predecessor) makes a conflict.
  kivo::store::Version remote = *v1;
  remote.VersionID = kivo::verid::Generator().New();
  remote.AuthorNode = "node-z";
  // The clock stamp and CreatedWall are both moved 1000 ms on, so the two describe the same
  // moment.
  remote.HLC = kivo::hlc::Stamp{v1->CreatedWall + 1000, 0, "node-z"}.Encode();
  remote.CreatedWall = v1->CreatedWall + 1000;
  // An empty predecessor list is what makes the conflict: neither version descends from the other,
  // although one is later.
  remote.Predecessor.clear();
  remote.IsCurrent = false;
  ASSERT_TRUE(s.st().ApplyRemoteVersion(remote, nullptr));

  auto conflicts = s.call("GET", "/api/v1/conflicts");
  ASSERT_EQ(conflicts.status, 200);
  auto carr = conflicts.json().as_array();
  ASSERT_EQ(carr.size(), 1u);
  EXPECT_EQ(json::value_to<std::string>(carr[0].as_object().at("bucket")), photos);
  EXPECT_EQ(json::value_to<std::string>(carr[0].as_object().at("key")), key);
  EXPECT_EQ(carr[0].as_object().at("siblings").as_array().size(), 2u);

  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string error;
  };
  const std::string resolve = "/api/v1/buckets/photos/resolve/" + key;
  // The bucket is looked up first, then the body is read, then the key and the version. A missing
  // key and a missing version share one message.
  std::vector<Case> cases = {
      {"/api/v1/buckets/nope/resolve/" + key, R"({"winner_version_id":"x"})", 404, "bucket not found"},
      {resolve, "", 400, "invalid JSON: EOF"},
      {resolve, "{}", 400, "winner_version_id is required"},
      {resolve, R"({"winner_version_id":"00000000000000000000000000000000"})", 404, "key or version not found"},
      {"/api/v1/buckets/photos/resolve/never.jpg", R"({"winner_version_id":"x"})", 404, "key or version not found"},
  };
  for (const auto& c : cases) {
    auto r = s.call("POST", c.target, c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << " " << r.body;
    if (c.error.back() == '*') EXPECT_EQ(r.error().rfind("invalid JSON: ", 0), 0u) << r.body;
    else EXPECT_EQ(r.error(), c.error);
  }

  // The older version is chosen, so the result does not simply follow the later clock. Resolving
  // adds a third version with both siblings as predecessors; this joins the two branches, and the
  // conflict list becomes empty.
  auto won = s.call("POST", resolve, json::serialize(json::object{{"winner_version_id", v1->VersionID}}));
  ASSERT_EQ(won.status, 200) << won.body;
  EXPECT_EQ(won.json().as_object().at("is_current"), true);
  EXPECT_EQ(won.json().as_object().at("predecessor").as_array().size(), 2u);
  EXPECT_EQ(s.call("GET", "/api/v1/conflicts").body, "[]\n");
  EXPECT_EQ(s.call("GET", "/api/v1/buckets/photos/versions/" + key).json().as_array().size(), 3u);

  auto unknownBucket = s.call("GET", "/api/v1/buckets/nope/versions/" + key);
  EXPECT_EQ(unknownBucket.status, 404);
  EXPECT_EQ(unknownBucket.error(), "bucket not found");
  // The version routes take names: a bucket id answers 404 unless a bucket is named so.
  kivo::store::Bucket other;
  auto all = s.st().ListBuckets();
  ASSERT_TRUE(all);
  // Looks for a bucket whose name differs from its id, since just such a bucket can show that an
  // id is not accepted in place of a name.
  for (auto& b : *all)
    if (b.Name != b.BucketID) other = b;
  // When id and name are equal for all buckets there is nothing to test here.
  if (!other.BucketID.empty()) {
    EXPECT_EQ(s.call("GET", "/api/v1/buckets/" + other.BucketID + "/versions/" + key).status, 404);
  }
  auto missing = s.call("GET", "/api/v1/buckets/photos/versions/never.jpg");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "{\"error\":\"no such key\"}\n");
}

// A long history comes in pages, newest first: following the cursor visits every
// version once, in the store's order, and the last page names no next cursor.
TEST(ManagementVersions, HistoryComesInPages) {
  ManagementServer s;
  s.start();
  s.setUp();
  auto photos = *s.st().BucketIDByName("photos");
  const std::string key = "often/rewritten.txt";
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(s.st().PutVersion(photos, key, "text/plain", kivo::store::readerFromString(std::to_string(i))));
  // The store's own list is the reference for the order of the pages.
  auto all = s.st().ListVersions(photos, key);
  ASSERT_TRUE(all);
  const std::string base = "/api/v1/buckets/photos/versions/" + key + "?limit=2";
  std::vector<std::string> seen;
  std::string cursor;
  // Five versions in pages of two make 2 + 2 + 1, so three requests cover the history.
  for (int page = 0; page < 3; ++page) {
    auto r = s.call("GET", base + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(r.status, 200) << r.body;
    auto arr = r.json().as_array();
    for (const auto& v : arr) seen.push_back(json::value_to<std::string>(v.as_object().at("version_id")));
    // The cursor travels in a response header and the body stays a plain array. A missing header
    // means there are no more pages.
    cursor = r.headers.count("x-next-cursor") ? r.headers.at("x-next-cursor") : "";
    // Holds on each page: a cursor after the first two, none after the third. A cursor on the last
    // page would send clients after an empty one.
    EXPECT_EQ(cursor.empty(), page == 2) << page;
  }
  ASSERT_EQ(seen.size(), 5u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], (*all)[i].VersionID) << i;
  // Without a limit the whole (short) history in one page, as before.
  EXPECT_EQ(s.call("GET", "/api/v1/buckets/photos/versions/" + key).json().as_array().size(), 5u);
  // A limit below one or not a number, and a cursor that names no version of this key, are errors
  // and do not silently start from the first page.
  for (const char* bad : {"?limit=0", "?limit=-1", "?limit=abc", "?cursor=00000000000000000000000000000000"}) {
    auto r = s.call("GET", "/api/v1/buckets/photos/versions/" + key + bad);
    EXPECT_EQ(r.status, 400) << bad << " " << r.body;
  }
}

TEST(ManagementSearch, QueryAndLimits) {
  ManagementServer s;
  s.start();
  s.setUp();
  auto photos = *s.st().BucketIDByName("photos");
  // Two of the keys differ in letter case, so that the search for "BEACH" has to ignore case on
  // both sides to find them.
  for (std::string k : {"Beach/One.JPG", "beach/two.jpg", "city.jpg"})
    ASSERT_TRUE(s.st().PutVersion(photos, k, "image/jpeg", kivo::store::readerFromString("x" + k)));

  auto r = s.call("GET", "/api/v1/search?q=BEACH");
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows = r.json().as_array();
  ASSERT_EQ(rows.size(), 2u);
  auto row = rows[0].as_object();
  // Collected in the order sent, so the check covers the order of the members as well as their
  // names.
  std::vector<std::string> members;
  for (auto& kv : row) members.emplace_back(kv.key());
  EXPECT_EQ(members, (std::vector<std::string>{"bucket", "bucketId", "key", "size", "etag", "contentType",
                                                "lastModified"}));
  EXPECT_EQ(row.at("bucket"), "photos");
  EXPECT_EQ(json::value_to<std::string>(row.at("bucketId")), photos);
  // The row's own key is looked up in the store, so the test does not depend on which of the two
  // matches comes first.
  auto cur = s.st().GetCurrent(photos, std::string(row.at("key").as_string()));
  ASSERT_TRUE(cur);
  EXPECT_EQ(json::value_to<std::string>(row.at("lastModified")), kivo::mgmt::rfc3339UTCFromMillis(cur->CreatedWall));
  EXPECT_EQ(json::value_to<std::string>(row.at("etag")), cur->ETag);

  // A blank or missing query finds nothing; it does not match every object.
  EXPECT_EQ(s.call("GET", "/api/v1/search?q=%20%20").body, "[]\n");
  EXPECT_EQ(s.call("GET", "/api/v1/search").body, "[]\n");
  EXPECT_EQ(s.call("GET", "/api/v1/search?q=jpg&max-keys=2").json().as_array().size(), 2u);
  // Values that are not a positive number, or too large to hold, are treated as if max-keys had
  // not been sent. All three matches come back instead of an error.
  for (const char* mk : {"0", "-3", "abc", "", "99999999999999999999"})
    EXPECT_EQ(s.call("GET", std::string("/api/v1/search?q=jpg&max-keys=") + mk).json().as_array().size(), 3u) << mk;
}

namespace {
// Takes the replicator's place behind the progress interface. Tests fill the two lists before
// handing it over, and each call returns a copy.
class FakeProgress : public kivo::mgmt::ReplicationProgress {
 public:
  std::vector<kivo::mgmt::ProgressItem> items;
  std::vector<kivo::mgmt::ProgressItem> InFlight() override { return items; }
  std::vector<kivo::mgmt::PeerTraffic> traffic;
  std::vector<kivo::mgmt::PeerTraffic> Traffic() override { return traffic; }
};
}  // namespace

TEST(ManagementProgress, NoReplicatorThenFiltered) {
  ManagementServer s;
  s.start();
  s.setUp();
  // No replicator is connected yet, which is a normal state and answers with an empty list, with
  // or without a filter.
  EXPECT_EQ(s.call("GET", "/api/v1/replication/progress").body, "[]\n");
  EXPECT_EQ(s.call("GET", "/api/v1/replication/progress?bucket=photos").body, "[]\n");

  auto photos = *s.st().BucketIDByName("photos");
  auto videos = *s.st().BucketIDByName("videos");
  auto fake = std::make_shared<FakeProgress>();
  fake->items = {{photos, "a", "v1", "h1", 10, 4}, {videos, "b", "v2", "h2", 20, 0}, {photos, "c", "v3", "h3", 5, 5}};
  // The server is already running, so the routes have to read this reference on each request to
  // see the replicator appear.
  s.ctx.repRef.store(fake);

  // A blank filter counts as no filter and returns all three rows.
  auto all = s.call("GET", "/api/v1/replication/progress?bucket=%20");
  EXPECT_EQ(all.json().as_array().size(), 3u);
  // The filter is a name but the rows hold ids, so the route must translate it first. The order of
  // the replicator's list is kept: "a", then "c".
  auto only = s.call("GET", "/api/v1/replication/progress?bucket=photos").json().as_array();
  ASSERT_EQ(only.size(), 2u);
  EXPECT_EQ(only[0].as_object().at("key"), "a");
  EXPECT_EQ(only[1].as_object().at("key"), "c");
  EXPECT_EQ(json::value_to<std::string>(only[0].as_object().at("bucket")), photos);  // rows carry ids
  EXPECT_EQ(s.call("GET", "/api/v1/replication/progress?bucket=nothing").body, "[]\n");
  // The replicator still reports a row for this bucket, but the name no longer leads to an id. The
  // answer is an empty list, as for an unknown name, and not an error or the unfiltered rows.
  ASSERT_TRUE(s.st().DeleteBucket(videos));
  EXPECT_EQ(s.call("GET", "/api/v1/replication/progress?bucket=videos").body, "[]\n");
}

TEST(ManagementProgress, TrafficPerPeer) {
  ManagementServer s;
  s.start();
  s.setUp();
  EXPECT_EQ(s.call("GET", "/api/v1/replication/traffic").body, "[]\n");
  auto fake = std::make_shared<FakeProgress>();
  // 5000000000 is above 2^32, so the byte count must stay a 64-bit number on its way into the
  // JSON.
  fake->traffic = {{"peer-1", 5000000000, 3, 120, 2}};
  s.ctx.repRef.store(fake);
  EXPECT_EQ(s.call("GET", "/api/v1/replication/traffic").body,
            "[{\"node_id\":\"peer-1\",\"bytes_sent\":5000000000,\"frames_sent\":3,\"bytes_received\":120,"
            "\"frames_received\":2}]\n");
}

TEST(ManagementStorage, UsageAndItsErrors) {
  ManagementServer s;
  s.start();
  s.setUp();
  auto real = s.call("GET", "/api/v1/storage/usage");
  ASSERT_EQ(real.status, 200) << real.body;
  auto o = real.json().as_object();
  EXPECT_EQ(json::value_to<std::string>(o.at("data_dir")), s.cfg().Snapshot().DataDir);
  // to_number accepts signed and unsigned values alike. The parser picks the type by the size of
  // the number, so as_int64 could throw for a very large one.
  EXPECT_GT(o.at("disk_total_bytes").to_number<std::uint64_t>(), 0u);
  EXPECT_GT(o.at("data_used_bytes").to_number<std::uint64_t>(), 0u);  // the index database
  EXPECT_EQ(o.at("reclaimable_bytes").to_number<std::int64_t>(), 0);

  // History is reclaimable until it is purged.
  const std::string photos = *s.st().BucketIDByName("photos");
  auto old = s.st().PutVersion(photos, "k", "", kivo::store::readerFromString("abc")).value();
  ASSERT_TRUE(s.st().PutVersion(photos, "k", "", kivo::store::readerFromString("defgh")));
  auto reclaimable = [&] {
    return s.call("GET", "/api/v1/storage/usage").json().as_object().at("reclaimable_bytes").to_number<std::int64_t>();
  };
  // Just the replaced version "abc" counts, 3 bytes; the current "defgh" is in use.
  EXPECT_EQ(reclaimable(), 3);
  ASSERT_TRUE(s.st().PurgeVersion(photos, "k", old.VersionID));
  EXPECT_EQ(reclaimable(), 0);

  // What the node keeps comes from the store's counters, never from a walk of the
  // data directory: the walk is not even asked.
  s.ctx.meter.stat = [](const std::filesystem::path&) -> kivo::Result<kivo::diskstat::VolumeSpace> {
    return kivo::diskstat::VolumeSpace{1000, 250};
  };
  s.ctx.meter.dirSize = [](const std::filesystem::path&) -> std::uint64_t {
    ADD_FAILURE() << "the usage route walked the data directory";
    return 0;
  };
  // Together with the delete on the next line this leaves 7 current bytes under "dir/other" and 5
  // bytes of history under "k".
  ASSERT_TRUE(s.st().PutVersion(photos, "dir/other", "", kivo::store::readerFromString("1234567")));
  ASSERT_TRUE(s.st().DeleteObject(photos, "k"));  // "defgh" becomes history
  auto fake = s.call("GET", "/api/v1/storage/usage");
  ASSERT_EQ(fake.status, 200) << fake.body;
  auto f = fake.json().as_object();
  EXPECT_EQ(f.at("disk_total_bytes"), 1000);
  EXPECT_EQ(f.at("disk_free_bytes"), 250);
  EXPECT_EQ(f.at("reclaimable_bytes"), 5);
  // What the node uses is history plus current content plus the index database: 5 + 7 + its file
  // size.
  EXPECT_EQ(f.at("data_used_bytes").to_number<std::int64_t>(), 5 + 7 + s.st().IndexFileBytes());
  bool seen = false;
  for (const auto& b : f.at("buckets").as_array()) {
    const auto& o = b.as_object();
    // The other default buckets hold nothing. Checking them too shows that the counters do not
    // leak from one bucket to another.
    if (o.at("id") != json::value(photos)) {
      EXPECT_EQ(o.at("objects"), 0) << o;
      continue;
    }
    seen = true;
    // One object remains, of 7 bytes. The versions are "1234567" and "defgh", 12 bytes together;
    // the delete marker on "k" is not counted.
    EXPECT_EQ(b, (json::object{{"id", photos}, {"name", "photos"}, {"objects", 1}, {"size", 7},
                               {"versions", 2}, {"version_bytes", 12}}));
  }
  // Without this the loop would pass even if the bucket were missing from the answer.
  EXPECT_TRUE(seen);

  s.ctx.meter.stat = [](const std::filesystem::path&) -> kivo::Result<kivo::diskstat::VolumeSpace> {
    return kivo::fail("statvfs: no such file or directory");
  };
  auto broken = s.call("GET", "/api/v1/storage/usage");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.error(), "failed to read disk usage: statvfs: no such file or directory");

  // The disk reading still fails from the step above, yet the answer is about the missing
  // directory. The configuration is therefore checked before the disk is asked.
  ASSERT_TRUE(s.cfg().Update([](kivo::nodecfg::Data& d) { d.DataDir.clear(); }));
  auto none = s.call("GET", "/api/v1/storage/usage");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.error(), "data directory not configured");
}

TEST(ManagementGuard, RefusalsOverTheWire) {
  ManagementServer s;
  s.start();
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::map<std::string, std::string> headers;
    int status;
    std::string error;
  };
  // The bodies are valid on purpose, so a refusal can come just from the headers. The port is
  // taken from the running server, which makes the host name the one thing wrong in the rows that
  // use it.
  std::vector<Case> cases = {
      {"GET", "/api/v1/node", "", {{"Host", "evil.example:" + s.port()}}, 403,
       std::string(kivo::mgmt::kHostNotAllowed)},
      {"GET", "/api/v1/node", "", {{"Host", "127.0.0.1:1"}}, 403, std::string(kivo::mgmt::kHostNotAllowed)},
      {"GET", "/api/v1/node", "", {{"Origin", "http://evil.example"}}, 403,
       std::string(kivo::mgmt::kOriginNotAllowed)},
      {"POST", "/api/v1/setup", setupBody("create", kFullToken), {{"Content-Type", "text/plain"}}, 415,
       std::string(kivo::mgmt::kContentTypeNotJSON)},
      {"PATCH", "/api/v1/node", R"({"device_name":"x"})", {{"Content-Type", "application/x-www-form-urlencoded"}},
       415, std::string(kivo::mgmt::kContentTypeNotJSON)},
      // Unknown paths are refused before routing as well.
      {"GET", "/nothing", "", {{"Host", "rebound.example:" + s.port()}}, 403,
       std::string(kivo::mgmt::kHostNotAllowed)},
  };
  for (const auto& c : cases) {
    auto r = s.call(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target;
    // Unlike the setup gate, the guard labels its refusals as JSON.
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.error(), c.error);
  }
  // The refused setup and the refused rename carried bodies that would have worked. The hook count
  // and the default device name show that neither was carried out.
  EXPECT_EQ(s.hookCalls.load(), 0);
  EXPECT_EQ(s.cfg().Snapshot().DeviceName, kivo::nodecfg::Config::hostName());

  // Allowed forms pass.
  EXPECT_EQ(s.call("GET", "/api/v1/node", "", {{"Host", "localhost:" + s.port()}}).status, 200);
  EXPECT_EQ(s.call("GET", "/api/v1/node", "", {{"Host", "[::1]:" + s.port()}}).status, 200);
  EXPECT_EQ(s.call("GET", "/api/v1/node", "", {{"Origin", "http://localhost:" + s.port()}}).status, 200);
  EXPECT_EQ(s.call("GET", "/api/v1/node", "", {{"Origin", "http://127.0.0.1:" + s.port()}}).status, 200);
  EXPECT_EQ(s.call("PATCH", "/api/v1/node", R"({"device_name":"y"})",
                   {{"Content-Type", "application/json; charset=utf-8"}})
                .status,
            200);
}

// The management API's request guard, error replies and setup gate, setup token and
// secret helpers, and JSON shapes.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "mgmt/guard.hpp"
#include "mgmt/json.hpp"
#include "mgmt/reply.hpp"
#include "mgmt/setup_token.hpp"
#include "http/testing.hpp"
#include "http/util.hpp"
#include "mgmt_fixture.hpp"

namespace json = boost::json;
using namespace kivo::mgmt;

using kivo::testing::b64url;
using kivo::testing::makeToken;

// checkManagementRequest returns an empty optional when a request may pass, and a status with a
// message otherwise. The rows fill GuardRequest in the order method, Host, Origin, Content-Type
// and whether there is a body; {} stands for a header that was not sent.
TEST(ManagementGuard, HostOriginAndContentType) {
  struct Case {
    const char* name;
    GuardRequest req;
    int status;  // 0: passes
  };
  // The port is compared as text and in full: 24420 is refused, and so is 244300, which merely
  // begins with the right digits.
  const std::string_view port = "24430";
  // Host must be a loopback name with exactly this port. An Origin may be absent or a loopback one
  // on the same port, even spelled differently from Host, but https or another port is refused.
  // The content type matters just for POST and PATCH with a body, and its parameters and letter
  // case are ignored.
  std::vector<Case> cases = {
      {"loopback v4", {"GET", "127.0.0.1:24430", {}, {}, false}, 0},
      {"localhost any case", {"GET", "LocalHost:24430", {}, {}, false}, 0},
      {"loopback v6", {"GET", "[::1]:24430", {}, {}, false}, 0},
      {"no host", {"GET", {}, {}, {}, false}, 403},
      {"rebinding name", {"GET", "evil.example:24430", {}, {}, false}, 403},
      {"no port", {"GET", "localhost", {}, {}, false}, 403},
      {"other port", {"GET", "localhost:24420", {}, {}, false}, 403},
      {"longer port", {"GET", "localhost:244300", {}, {}, false}, 403},
      {"lan address", {"GET", "192.168.1.5:24430", {}, {}, false}, 403},
      {"cors origin", {"GET", "127.0.0.1:24430", "http://localhost:24430", {}, false}, 0},
      {"own origin", {"GET", "[::1]:24430", "http://[::1]:24430", {}, false}, 0},
      {"own origin case", {"GET", "127.0.0.1:24430", "HTTP://127.0.0.1:24430", {}, false}, 0},
      {"foreign origin", {"GET", "127.0.0.1:24430", "http://evil.example", {}, false}, 403},
      {"null origin", {"GET", "127.0.0.1:24430", "null", {}, false}, 403},
      {"https own host", {"GET", "127.0.0.1:24430", "https://127.0.0.1:24430", {}, false}, 403},
      {"loopback other port origin", {"GET", "127.0.0.1:24430", "http://localhost:3000", {}, false}, 403},
      {"json post", {"POST", "127.0.0.1:24430", {}, "application/json", true}, 0},
      {"json charset", {"PATCH", "127.0.0.1:24430", {}, "Application/JSON; charset=utf-8", true}, 0},
      {"text plain post", {"POST", "127.0.0.1:24430", {}, "text/plain", true}, 415},
      {"form post", {"POST", "127.0.0.1:24430", {}, "application/x-www-form-urlencoded", true}, 415},
      {"no content type", {"PATCH", "127.0.0.1:24430", {}, {}, true}, 415},
      {"json suffix", {"POST", "127.0.0.1:24430", {}, "application/jsonx", true}, 415},
      {"empty body post", {"POST", "127.0.0.1:24430", {}, {}, false}, 0},
      {"put is not checked", {"PUT", "127.0.0.1:24430", {}, "text/plain", true}, 0},
      // The host check comes first: a rebinding page learns nothing else.
      {"bad host and origin", {"POST", "evil:24430", "http://evil:24430", "text/plain", true}, 403},
  };
  for (const auto& c : cases) {
    auto r = checkManagementRequest(port, c.req);
    if (c.status == 0) {
      // The streamed r->message is evaluated just when the expectation fails, which is when r
      // holds a refusal, so an empty optional is not dereferenced.
      EXPECT_FALSE(r.has_value()) << c.name << ": " << r->message;
    } else {
      // Stops the test here, because the next line dereferences r.
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(r->status, c.status) << c.name;
    }
  }
  // Each of these three requests breaks a single rule, so the message shows which check refused
  // it.
  EXPECT_EQ(checkManagementRequest(port, {"GET", "x", {}, {}, false})->message, kHostNotAllowed);
  EXPECT_EQ(checkManagementRequest(port, {"GET", "localhost:24430", "http://a", {}, false})->message,
            kOriginNotAllowed);
  EXPECT_EQ(checkManagementRequest(port, {"POST", "localhost:24430", {}, "text/plain", true})->message,
            kContentTypeNotJSON);
}

TEST(ManagementReply, JSONErrorAndDecodeError) {
  kivo::http::BufferedResponse w;
  WriteJSONError(w, 404, "device not found");
  EXPECT_EQ(w.status, 404);
  // The trailing newline is part of the reply format, and other tests compare whole bodies with
  // it.
  EXPECT_EQ(w.body, "{\"error\":\"device not found\"}\n");

  auto declared = kivo::http::Request::make("POST", "/x", {}, "{\"a\":1}");
  ASSERT_TRUE(declared);
  // The body is just seven bytes; the declared length alone is over the limit. The 413 therefore
  // shows that the size is judged from the declaration.
  declared->contentLength = kivo::http::MaxJSONBody + 1;
  kivo::http::BufferedResponse tooLarge;
  WriteJSONDecodeError(tooLarge, kivo::http::DecodeJSON(*declared).error());
  EXPECT_EQ(tooLarge.status, 413);
}

TEST(ManagementReply, GatePassesOnceSetUpAndAnswers503Before) {
  using kivo::http::BufferedResponse;
  using kivo::http::Request;
  using kivo::http::ResponseWriter;
  bool setUp = false;
  int calls = 0;
  // Both lambdas capture by reference. The test changes setUp after the gate is built, and the
  // same h must then let requests through, so the gate has to ask its predicate on each request
  // and not once at the start.
  auto h = gate([&] { return setUp; }, [&](ResponseWriter& w, Request&) {
    ++calls;
    w.writeHeader(204);
  });
  BufferedResponse before;
  auto r1 = Request::make("GET", "/");
  ASSERT_TRUE(r1);
  h(before, *r1);
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(before.body, "{\"error\":\"setup required\"}\n");
  // The body is JSON but the gate labels it as plain text, unlike the replies of the routes behind
  // it. The test pins this so that it does not change unnoticed.
  EXPECT_EQ(before.headers().get("Content-Type"), "text/plain; charset=utf-8");
  // The wrapped handler must not have run at all, as it could otherwise act on a node that has no
  // configuration yet.
  EXPECT_EQ(calls, 0);
  setUp = true;
  BufferedResponse after;
  auto r2 = Request::make("GET", "/");
  ASSERT_TRUE(r2);
  h(after, *r2);
  EXPECT_EQ(after.status, 204);
  EXPECT_EQ(calls, 1);
}

TEST(SetupToken, ClaimsAreReadWithoutCheckingTheSignature) {
  // The signature is not even valid base64 and the claims are still read. The unknown claim "x" is
  // ignored, and the fractional device type 2.9 is cut to 2.
  auto c = parseTokenClaims(makeToken(
      R"({"node_id":"n-1","signaling_url":"wss://sig.example","device_name":"Laptop","device_type":2.9,"x":1})",
      "garbage!!"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->nodeID, "n-1");
  EXPECT_EQ(c->signalingURL, "wss://sig.example");
  EXPECT_EQ(c->deviceName, "Laptop");
  EXPECT_EQ(c->deviceType, 2);

  // Wrong JSON types leave the fields empty.
  c = parseTokenClaims(makeToken(R"({"node_id":7,"device_type":"2","device_name":null})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->nodeID, "");
  EXPECT_EQ(c->deviceType, 0);
  EXPECT_EQ(c->deviceName, "");

  // The fraction is dropped towards zero: -3.7 becomes -3, where rounding down would give -4.
  c = parseTokenClaims(makeToken(R"({"device_type":-3.7})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->deviceType, -3);

  // A JSON null payload counts as a token without claims. An array, by contrast, is refused in
  // MalformedTokens.
  c = parseTokenClaims(makeToken("null"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->nodeID, "");
}

TEST(SetupToken, MalformedTokens) {
  // A token has exactly three parts separated by dots. Two, four and one are all refused before
  // anything is decoded.
  EXPECT_EQ(parseTokenClaims("a.b").error().message(), "not a valid JWT");
  EXPECT_EQ(parseTokenClaims("a.b.c.d").error().message(), "not a valid JWT");
  EXPECT_EQ(parseTokenClaims("abc").error().message(), "not a valid JWT");

  // A padded payload is refused; the same without padding is accepted.
  std::string payload = b64url(R"({"node_id":"nn"})");  // 16 bytes -> 22 chars, padded with "=="
  // Makes sure the payload is one that would need padding. The first "=" then sits at index 22,
  // the position named in the error below.
  ASSERT_EQ(payload.size(), 22u);
  auto padded = parseTokenClaims("h." + payload + "==.s");
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().message(), "base64 decode: illegal base64 data at input byte 22");
  EXPECT_TRUE(parseTokenClaims("h." + payload + ".s"));

  // "+" belongs to the standard base64 alphabet and not to the URL-safe one, so decoding stops at
  // index 2 of "ab+c".
  auto std64 = parseTokenClaims("h.ab+c.s");
  ASSERT_FALSE(std64);
  EXPECT_EQ(std64.error().message(), "base64 decode: illegal base64 data at input byte 2");

  auto notJSON = parseTokenClaims("h." + b64url("{nope") + ".s");
  ASSERT_FALSE(notJSON);
  // rfind(text, 0) == 0 means "starts with". Just the prefix is fixed, as the rest is the JSON
  // parser's own wording.
  EXPECT_EQ(notJSON.error().message().rfind("json decode: ", 0), 0u) << notJSON.error().message();

  auto array = parseTokenClaims("h." + b64url("[1]") + ".s");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message().rfind("json decode: ", 0), 0u);
}

TEST(StorageSecret, GenerateAndValidate) {
  // Collects the secrets to show that they differ. With 32 hex digits, or 128 bits, a chance
  // repeat in 20 draws is out of the question.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto s = generateStorageSecret();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 32u);
    EXPECT_EQ(s->find_first_not_of("0123456789abcdef"), std::string::npos) << *s;
    EXPECT_TRUE(validateStorageSecret(*s));
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 20u);

  // All characters here are valid hex digits, so the length alone causes the refusal.
  EXPECT_EQ(validateStorageSecret(std::string(31, 'a')).error().message(), "storage_secret must be 32 hex characters");
  EXPECT_EQ(validateStorageSecret(std::string(33, 'a')).error().message(), "storage_secret must be 32 hex characters");
  EXPECT_EQ(validateStorageSecret("").error().message(), "storage_secret must be 32 hex characters");
  // 10 + 1 + 21 = 32 characters: the length check passes and the bad digit is found at index 10,
  // counted from zero.
  std::string g = std::string(10, 'a') + "g" + std::string(21, 'b');
  EXPECT_EQ(validateStorageSecret(g).error().message(),
            "storage_secret is not valid hex: invalid byte 'g' at position 10");
}

TEST(ManagementJSON, RequestReaders) {
  // Member names match in any letter case and unknown members are skipped, but a known member of
  // the wrong type fails the read. A bare null reads as an empty request; an array does not.
  auto setup = readSetupRequest(json::parse(R"({"TOKEN":"t","mode":"join","Storage_Secret":"s","x":[1]})"));
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->token, "t");
  EXPECT_EQ(setup->mode, "join");
  EXPECT_EQ(setup->storageSecret, "s");
  EXPECT_TRUE(readSetupRequest(json::value(nullptr)));
  EXPECT_FALSE(readSetupRequest(json::parse(R"({"token":5})")));
  EXPECT_FALSE(readSetupRequest(json::parse("[]")));

  // A null member means the same as a missing one: the field stays unset and the node keeps its
  // value.
  auto patch = readNodeConfigPatch(json::parse(R"({"device_name":null})"));
  ASSERT_TRUE(patch);
  EXPECT_FALSE(patch->deviceName);
  EXPECT_FALSE(patch->deviceType);
  // The reader checks types and nothing else. Blanks and an out-of-range type pass through
  // unchanged; trimming and the 0..3 limit are applied by the PATCH route.
  patch = readNodeConfigPatch(json::parse(R"({"device_name":" a ","device_type":-1})"));
  ASSERT_TRUE(patch);
  EXPECT_EQ(*patch->deviceName, " a ");
  EXPECT_EQ(*patch->deviceType, -1);
  EXPECT_FALSE(readNodeConfigPatch(json::parse(R"({"device_type":1.5})")));
  EXPECT_FALSE(readNodeConfigPatch(json::parse(R"({"device_type":"1"})")));
  // This is 2^64 - 1, which does not fit a signed 64-bit integer, so it is refused instead of
  // wrapping to -1.
  EXPECT_FALSE(readNodeConfigPatch(json::parse(R"({"device_type":18446744073709551615})")));

  auto meta = readBucketMetaRequest(json::parse(R"({"name":"n","label":"l"})"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->name, "n");
  // A missing icon reads as an empty string, so it cannot be told apart from one sent as "".
  EXPECT_EQ(meta->icon, "");
  EXPECT_EQ(meta->label, "l");

  auto res = readResolveConflictRequest(json::parse(R"({"winner_version_id":"v1"})"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->winnerVersionID, "v1");
}

TEST(ManagementJSON, AnswerShapes) {
  // These checks compare serialized text, so member names and their order are both part of what
  // they protect. Reordering the members in toJSON breaks them.
  EXPECT_EQ(json::serialize(toJSON(SetupStatus{true, true, false, true})),
            R"({"setup_complete":true,"has_token":true,"has_storage_secret":false,"has_signaling_url":true})");
  EXPECT_EQ(json::serialize(toJSON(NodeConfigPublic{"id", "1", "2", "dev", 3, "/d", "127.0.0.1", {"https://a.example"}, true})),
            R"({"node_id":"id","port":"1","management_port":"2","device_name":"dev","device_type":3,"data_dir":"/d",)"
            R"("s3_host":"127.0.0.1","cors_origins":["https://a.example"],"s3_credentials_required":true})");
  EXPECT_EQ(json::serialize(bucketMetaJSON("i", "l", "n")), R"({"icon":"i","label":"l","name":"n"})");
  // Search rows use camelCase names, unlike the snake_case of the other answers. The 500 ms in the
  // timestamp come out as ".5".
  EXPECT_EQ(json::serialize(toJSON(SearchResultRow{"photos", "b1", "k", 5, "e", "image/jpeg", 1714557600500})),
            R"({"bucket":"photos","bucketId":"b1","key":"k","size":5,"etag":"e","contentType":"image/jpeg","lastModified":"2024-05-01T10:00:00.5Z"})");
  // The disk total is the largest unsigned 64-bit number. It must be written in full; passing
  // through a signed type would turn it into -1.
  EXPECT_EQ(json::serialize(toJSON(StorageUsage{"/d", 18446744073709551615ull, 2, 3, 4, {{"b1", "photos", 1, 2, 3, 4}}})),
            R"({"data_dir":"/d","disk_total_bytes":18446744073709551615,"disk_free_bytes":2,"data_used_bytes":3,"reclaimable_bytes":4,)"
            R"("buckets":[{"id":"b1","name":"photos","objects":1,"size":2,"versions":3,"version_bytes":4}]})");
  EXPECT_EQ(json::serialize(toJSON(ProgressItem{"b", "k", "v", "h", 10, 4})),
            R"({"bucket":"b","key":"k","version_id":"v","content_hash":"h","size":10,"received":4})");
}

TEST(ManagementJSON, TimestampText) {
  EXPECT_EQ(rfc3339UTCFromMillis(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339UTCFromMillis(1714557600000), "2024-05-01T10:00:00Z");
  // Trailing zeros of the milliseconds are dropped and leading ones kept: 120 gives .12, 7 gives
  // .007, and 0 leaves out the fraction with its dot.
  EXPECT_EQ(rfc3339UTCFromMillis(1714557600120), "2024-05-01T10:00:00.12Z");
  EXPECT_EQ(rfc3339UTCFromMillis(1714557600007), "2024-05-01T10:00:00.007Z");
  // Times before 1970 round down to the earlier second: -1 ms is second -1 plus 999 ms. A plain
  // division would give second 0 with a negative remainder.
  EXPECT_EQ(rfc3339UTCFromMillis(-1), "1969-12-31T23:59:59.999Z");
}

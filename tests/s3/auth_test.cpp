// Signature Version 4: AWS's published examples (header form, presigned URL, the
// chunked upload), a table of tampered requests each refused with its code, and the
// streaming body checks (chunk chain and trailer signature).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/digest.hpp"
#include "http/request.hpp"
#include "http/testing.hpp"
#include "s3/auth.hpp"
#include "s3/sigv4.hpp"

namespace kivo::s3 {
namespace {

using std::chrono::system_clock;

constexpr const char* kAKID = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

system_clock::time_point at(const char* amzDate) { return *sigv4::parseAmzDate(amzDate); }

AuthKeys keysAt(system_clock::time_point now) {
  AuthKeys k;
  k.required = [] { return true; };
  k.secretOf = [](std::string_view id) -> std::optional<std::string> {
    if (id == kAKID) return std::string(kSecret);
    return std::nullopt;
  };
  k.now = [now] { return now; };
  return k;
}

http::Request request(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> hdrs,
                      std::string body = {}) {
  http::Headers h;
  for (auto& [k, v] : hdrs) h.add(k, v);
  auto r = http::Request::make(std::move(method), target, std::move(h), std::move(body));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

std::string authHeader(std::string_view signedHeaders, std::string_view sig,
                       std::string_view scope = "20130524/us-east-1/s3/aws4_request") {
  return "AWS4-HMAC-SHA256 Credential=" + std::string(kAKID) + "/" + std::string(scope) +
         ", SignedHeaders=" + std::string(signedHeaders) + ", Signature=" + std::string(sig);
}

Result<std::string> readAll(http::Request& r) { return r.readAll(); }

// AWS's S3 examples of the header form (GetObject with a range, PutObject, the
// lifecycle sub-resource, a listing with query parameters).
TEST(SigV4, AwsS3HeaderExamples) {
  const std::string emptySha = std::string(sigv4::kEmptySHA256);
  const std::string welcomeSha = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* signedHeaders;
    const char* signature;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"get object",
       "GET",
       "/test.txt",
       {{"Host", "examplebucket.s3.amazonaws.com"},
        {"Range", "bytes=0-9"},
        {"x-amz-content-sha256", emptySha},
        {"x-amz-date", "20130524T000000Z"}},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41",
       ""},
      {"put object",
       "PUT",
       "/test%24file.text",
       {{"Host", "examplebucket.s3.amazonaws.com"},
        {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
        {"x-amz-date", "20130524T000000Z"},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
        {"x-amz-content-sha256", welcomeSha}},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd",
       "Welcome to Amazon S3."},
      {"get bucket lifecycle",
       "GET",
       "/?lifecycle",
       {{"Host", "examplebucket.s3.amazonaws.com"},
        {"x-amz-date", "20130524T000000Z"},
        {"x-amz-content-sha256", emptySha}},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543",
       ""},
      {"list objects",
       "GET",
       "/?max-keys=2&prefix=J",
       {{"Host", "examplebucket.s3.amazonaws.com"},
        {"x-amz-date", "20130524T000000Z"},
        {"x-amz-content-sha256", emptySha}},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hdrs = c.headers;
    hdrs.emplace_back("Authorization", authHeader(c.signedHeaders, c.signature));
    auto r = request(c.method, c.target, hdrs, c.body);
    auto v = verifyRequest(r, keysAt(at("20130524T000000Z")));
    ASSERT_TRUE(v.has_value()) << v.error().code << ": " << (v.error().details.empty() ? "" : v.error().details[1].second);
    EXPECT_EQ(v->signature, c.signature);
    guardBody(r, *v);
    auto body = readAll(r);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, c.body);
  }
}

// The generic suite's vanilla requests (another service, so through the core functions).
TEST(SigV4, AwsSuiteVanilla) {
  const sigv4::Scope scope{"20150830", "us-east-1", "service"};
  const std::string key = sigv4::signingKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", scope);
  struct Case {
    const char* query;
    const char* signature;
  };
  for (const Case& c : {Case{"", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
                        Case{"Param2=value2&Param1=value1", "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"}}) {
    sigv4::CanonicalInput in{.method = "GET",
                             .path = "/",
                             .rawQuery = c.query,
                             .skipQuery = "",
                             .headers = {{"host", "example.amazonaws.com"}, {"x-amz-date", "20150830T123600Z"}},
                             .payloadHash = sigv4::kEmptySHA256};
    auto creq = sigv4::canonicalRequest(in);
    ASSERT_TRUE(creq.has_value());
    EXPECT_EQ(sigv4::sign(key, sigv4::stringToSign("20150830T123600Z", scope, *creq)), c.signature) << c.query;
  }
}

constexpr const char* kPresignedTarget =
    "/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
    "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
    "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404";

TEST(SigV4, AwsPresignedExampleVerifiesAndIsWhatPresignMakes) {
  auto r = request("GET", kPresignedTarget, {{"Host", "examplebucket.s3.amazonaws.com"}});
  auto v = verifyRequest(r, keysAt(at("20130524T010000Z")));
  ASSERT_TRUE(v.has_value()) << v.error().code << " " << v.error().message;

  sigv4::PresignInput in{.host = "examplebucket.s3.amazonaws.com",
                         .path = "/test.txt",
                         .accessKey = kAKID,
                         .secretKey = kSecret,
                         .now = at("20130524T000000Z"),
                         .expires = std::chrono::seconds(86400)};
  EXPECT_EQ(sigv4::presignTarget(in), kPresignedTarget);
}

// AWS's chunked upload example: 65536 + 1024 bytes of 'a' in two signed chunks.
std::string chunkedBody(const std::vector<std::pair<std::string, std::string>>& chunks, std::string_view tail = "\r\n") {
  std::string out;
  for (const auto& [data, sig] : chunks) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", data.size());
    out += std::string(size) + ";chunk-signature=" + sig + "\r\n" + data;
    if (!data.empty()) out += "\r\n";
  }
  out += tail;
  return out;
}

http::Request awsChunkedExample(const std::string& body) {
  return request("PUT", "/examplebucket/chunkObject.txt",
                 {{"Host", "s3.amazonaws.com"},
                  {"x-amz-date", "20130524T000000Z"},
                  {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                  {"Content-Encoding", "aws-chunked"},
                  {"x-amz-decoded-content-length", "66560"},
                  {"Content-Length", "66824"},
                  {"x-amz-content-sha256", std::string(sigv4::kStreamingPayload)},
                  {"Authorization",
                   authHeader("content-encoding;content-length;host;x-amz-content-sha256;x-amz-date;x-amz-decoded-"
                              "content-length;x-amz-storage-class",
                              "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9")}},
                 body);
}

TEST(SigV4, AwsChunkedExampleAndTamperedChunks) {
  const std::string a1(65536, 'a'), a2(1024, 'a');
  const std::string sig1 = "ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648";
  const std::string sig2 = "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497";
  const std::string sig3 = "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9";
  const std::string good = chunkedBody({{a1, sig1}, {a2, sig2}, {"", sig3}});
  ASSERT_EQ(good.size(), 66824u);  // the example's Content-Length

  std::string flipped = good;
  flipped[100] = 'b';
  std::string lastSig = good;
  lastSig[lastSig.rfind(sig3)] = 'c';
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"as published", good, true},
      {"a data byte changed", flipped, false},
      {"chunks swapped", chunkedBody({{a2, sig2}, {a1, sig1}, {"", sig3}}), false},
      {"final chunk dropped", chunkedBody({{a1, sig1}, {a2, sig2}}, ""), false},
      {"final signature changed", lastSig, false},
      {"bytes after the end", good + "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = awsChunkedExample(c.body);
    auto v = verifyRequest(r, keysAt(at("20130524T000500Z")));
    ASSERT_TRUE(v.has_value()) << v.error().code;
    guardBody(r, *v);
    auto body = readAll(r);
    if (c.ok) {
      ASSERT_TRUE(body.has_value()) << body.error().message();
      EXPECT_EQ(*body, c.body);  // passed through unchanged for the aws-chunked decoder
    } else {
      ASSERT_FALSE(body.has_value());
      EXPECT_TRUE(body.error().is(ErrChunkSignature)) << body.error().message();
      auto answer = authBodyError(body.error());
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->code, "SignatureDoesNotMatch");
    }
  }
}

// A signed streaming body with trailers, signed here with the same chain rules.
TEST(SigV4, StreamingTrailerSignature) {
  const auto now = at("20240101T120000Z");
  const sigv4::Scope scope{"20240101", "us-east-1", "s3"};
  const std::string key = sigv4::signingKey(kSecret, scope);
  const std::string date = "20240101T120000Z";
  const std::string data = "hello, trailers";

  auto build = [&](const std::string& trailerValue, bool withSignature, const std::string& signedValue) {
    std::vector<std::pair<std::string, std::string>> hdrs = {
        {"Host", "127.0.0.1:24420"},
        {"x-amz-date", date},
        {"x-amz-content-sha256", std::string(sigv4::kStreamingPayloadTrailer)},
        {"Content-Encoding", "aws-chunked"},
        {"x-amz-trailer", "x-amz-checksum-crc32"}};
    sigv4::CanonicalInput in{.method = "PUT", .path = "/b/k", .rawQuery = "", .skipQuery = "", .headers = {}, .payloadHash = sigv4::kStreamingPayloadTrailer};
    in.headers = {{"host", "127.0.0.1:24420"}, {"x-amz-content-sha256", std::string(sigv4::kStreamingPayloadTrailer)}, {"x-amz-date", date}};
    std::string seed = sigv4::sign(key, sigv4::stringToSign(date, scope, *sigv4::canonicalRequest(in)));
    std::string s1 = sigv4::sign(key, sigv4::chunkStringToSign(date, scope, seed, bytes::hexLower(digest::sha256(data))));
    std::string s2 = sigv4::sign(key, sigv4::chunkStringToSign(date, scope, s1, sigv4::kEmptySHA256));
    std::string trailerSig = sigv4::sign(
        key, sigv4::trailerStringToSign(date, scope, s2, bytes::hexLower(digest::sha256("x-amz-checksum-crc32:" + signedValue + "\n"))));
    std::string tail = "x-amz-checksum-crc32:" + trailerValue + "\r\n";
    if (withSignature) tail += "x-amz-trailer-signature:" + trailerSig + "\r\n";
    tail += "\r\n";
    hdrs.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + std::string(kAKID) + "/" + scope.str() +
                                           ", SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" + seed);
    return request("PUT", "/b/k", hdrs, chunkedBody({{data, s1}, {"", s2}}, tail));
  };
  struct Case {
    const char* name;
    http::Request r;
    bool ok;
  };
  Case cases[] = {
      {"signed trailer", build("AAAAAA==", true, "AAAAAA=="), true},
      {"trailer value changed", build("BBBBBB==", true, "AAAAAA=="), false},
      {"trailer signature missing", build("AAAAAA==", false, "AAAAAA=="), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = verifyRequest(c.r, keysAt(now));
    ASSERT_TRUE(v.has_value()) << v.error().code;
    guardBody(c.r, *v);
    auto body = readAll(c.r);
    EXPECT_EQ(body.has_value(), c.ok) << (body ? "" : body.error().message());
  }
}

// One signed request changed in one way at a time, each refused with its code.
TEST(SigV4, TamperedRequestsRefusedWithTheirCodes) {
  const std::string welcomeSha = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
  const std::string sig = "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd";
  const std::string signedHeaders = "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class";
  struct Case {
    const char* name;
    std::string method = "PUT";
    std::string target = "/test%24file.text";
    std::string storageClass = "REDUCED_REDUNDANCY";
    std::string body = "Welcome to Amazon S3.";
    std::string authorization;
    std::string clock = "20130524T000000Z";
    const char* code;      // from verifyRequest
    const char* bodyCode;  // from reading the body, when verifyRequest passes
  };
  const std::string good = authHeader(signedHeaders, sig);
  std::vector<Case> cases = {
      {.name = "method", .method = "POST", .authorization = good, .code = "SignatureDoesNotMatch", .bodyCode = nullptr},
      {.name = "path", .target = "/test%24file.txt", .authorization = good, .code = "SignatureDoesNotMatch", .bodyCode = nullptr},
      {.name = "query added", .target = "/test%24file.text?acl", .authorization = good, .code = "SignatureDoesNotMatch", .bodyCode = nullptr},
      {.name = "signed header", .storageClass = "STANDARD", .authorization = good, .code = "SignatureDoesNotMatch", .bodyCode = nullptr},
      {.name = "body", .body = "Welcome to Amazon S4.", .authorization = good, .code = nullptr, .bodyCode = "XAmzContentSHA256Mismatch"},
      {.name = "clock 16 minutes ahead", .authorization = good, .clock = "20130524T001600Z", .code = "RequestTimeTooSkewed", .bodyCode = nullptr},
      {.name = "clock 16 minutes behind", .authorization = good, .clock = "20130523T234400Z", .code = "RequestTimeTooSkewed", .bodyCode = nullptr},
      {.name = "within the skew", .authorization = good, .clock = "20130524T001400Z", .code = nullptr, .bodyCode = nullptr},
      {.name = "wrong secret", .authorization = authHeader(signedHeaders, std::string(64, '0')), .code = "SignatureDoesNotMatch", .bodyCode = nullptr},
      {.name = "unknown key", .authorization = "AWS4-HMAC-SHA256 Credential=AKIDUNKNOWN/20130524/us-east-1/s3/aws4_request, SignedHeaders=" + signedHeaders + ", Signature=" + sig, .code = "InvalidAccessKeyId", .bodyCode = nullptr},
      {.name = "scope of another day", .authorization = authHeader(signedHeaders, sig, "20130523/us-east-1/s3/aws4_request"), .code = "AuthorizationHeaderMalformed", .bodyCode = nullptr},
      {.name = "host not signed", .authorization = authHeader("date;x-amz-content-sha256;x-amz-date", sig), .code = "AuthorizationHeaderMalformed", .bodyCode = nullptr},
      {.name = "no signature part", .authorization = "AWS4-HMAC-SHA256 Credential=" + std::string(kAKID) + "/20130524/us-east-1/s3/aws4_request, SignedHeaders=host", .code = "AuthorizationHeaderMalformed", .bodyCode = nullptr},
      {.name = "unsigned", .authorization = "", .code = "AccessDenied", .bodyCode = nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> hdrs = {{"Host", "examplebucket.s3.amazonaws.com"},
                                                             {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                                                             {"x-amz-date", "20130524T000000Z"},
                                                             {"x-amz-storage-class", c.storageClass},
                                                             {"x-amz-content-sha256", welcomeSha}};
    if (!c.authorization.empty()) hdrs.emplace_back("Authorization", c.authorization);
    auto r = request(c.method, c.target, hdrs, c.body);
    auto v = verifyRequest(r, keysAt(at(c.clock.c_str())));
    if (c.code) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().code, c.code);
      if (std::string_view(c.code) == "SignatureDoesNotMatch") {
        ASSERT_GE(v.error().details.size(), 2u);
        EXPECT_EQ(v.error().details[1].first, "StringToSign");
        EXPECT_TRUE(v.error().details[1].second.starts_with("AWS4-HMAC-SHA256\n20130524T000000Z\n"));
      }
      for (const auto& [name, value] : v.error().details) EXPECT_EQ(value.find(kSecret), std::string::npos);
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().code;
    guardBody(r, *v);
    auto body = readAll(r);
    if (!c.bodyCode) {
      EXPECT_TRUE(body.has_value());
      continue;
    }
    ASSERT_FALSE(body.has_value());
    auto answer = authBodyError(body.error());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->code, c.bodyCode);
  }
}

// A signed payload digest handed over to the caller (who compares it with the store's
// own hash of the bytes) is checked once, by the caller; once the body is being read it
// can no longer be handed over, so no byte escapes both checks.
TEST(SigV4, SignedPayloadCheckHandedOverOnlyBeforeTheFirstRead) {
  const std::string welcomeSha = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
  const std::string sig = "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd";
  auto signedPut = [&](std::string body) {
    auto r = request("PUT", "/test%24file.text",
                     {{"Host", "examplebucket.s3.amazonaws.com"},
                      {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                      {"x-amz-date", "20130524T000000Z"},
                      {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                      {"x-amz-content-sha256", welcomeSha},
                      {"Authorization", authHeader("date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class", sig)}},
                     std::move(body));
    auto v = verifyRequest(r, keysAt(at("20130524T000000Z")));
    EXPECT_TRUE(v.has_value());
    if (v) guardBody(r, *v);
    return r;
  };
  auto tampered = signedPut("Welcome to Amazon S4.");
  EXPECT_EQ(takeSignedPayloadCheck(tampered), welcomeSha);
  EXPECT_EQ(takeSignedPayloadCheck(tampered), std::nullopt) << "handed over once";
  EXPECT_TRUE(readAll(tampered).has_value()) << "the caller checks it now";

  auto started = signedPut("Welcome to Amazon S4.");
  char first = 0;
  ASSERT_TRUE(started.readBody(&first, 1).has_value());
  EXPECT_EQ(takeSignedPayloadCheck(started), std::nullopt);
  EXPECT_FALSE(readAll(started).has_value()) << "still checked by the body itself";

  auto unsignedReq = request("PUT", "/b/k", {{"Host", "127.0.0.1"}}, "x");
  EXPECT_EQ(takeSignedPayloadCheck(unsignedReq), std::nullopt);
}

TEST(SigV4, PresignedUrlWindowAndParameters) {
  struct Case {
    const char* name;
    std::string target;
    const char* clock;
    const char* code;  // nullptr: accepted
  };
  const std::string base(kPresignedTarget);
  std::string noDate = base;
  noDate.erase(noDate.find("&X-Amz-Date="), std::string("&X-Amz-Date=20130524T000000Z").size());
  std::string otherExpiry = base;
  otherExpiry.replace(otherExpiry.find("86400"), 5, "86401");
  const std::vector<Case> cases = {
      {"within its lifetime", base, "20130524T235959Z", nullptr},
      {"expired", base, "20130525T000001Z", "AccessDenied"},
      {"not valid yet", base, "20130523T230000Z", "AccessDenied"},
      {"lifetime changed", otherExpiry, "20130524T010000Z", "SignatureDoesNotMatch"},
      {"a parameter missing", noDate, "20130524T010000Z", "AuthorizationQueryParametersError"},
      {"path changed", "/test2.txt" + base.substr(base.find('?')), "20130524T010000Z", "SignatureDoesNotMatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request("GET", c.target, {{"Host", "examplebucket.s3.amazonaws.com"}});
    auto v = verifyRequest(r, keysAt(at(c.clock)));
    if (!c.code) {
      EXPECT_TRUE(v.has_value()) << v.error().code;
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().code, c.code);
    }
  }
  // A week at most.
  auto r = request("GET", "/x?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=604801&X-Amz-SignedHeaders=host&X-Amz-Signature=00",
                   {{"Host", "h"}});
  auto v = verifyRequest(r, keysAt(at("20130524T000000Z")));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().code, "AuthorizationQueryParametersError");
}

TEST(SigV4, LayerIsOpenWithoutKeysAndClosedWithThem) {
  bool reached = false;
  auto next = [&](http::ResponseWriter& w, http::Request&) {
    reached = true;
    w.writeHeader(200);
  };
  AuthKeys open;
  auto h = S3Auth(open, next);
  auto r = request("GET", "/", {{"Host", "127.0.0.1"}});
  http::BufferedResponse w;
  h(w, r);
  EXPECT_TRUE(reached);

  reached = false;
  auto closed = S3Auth(keysAt(system_clock::now()), next);
  http::BufferedResponse w2;
  auto r2 = request("GET", "/", {{"Host", "127.0.0.1"}});
  closed(w2, r2);
  EXPECT_FALSE(reached);
  EXPECT_EQ(w2.status, 403);
  EXPECT_NE(w2.body.find("<Code>AccessDenied</Code>"), std::string::npos);
}

}  // namespace
}  // namespace kivo::s3

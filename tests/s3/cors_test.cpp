// The S3 port's CORS rules: a table of origins for preflights and simple requests,
// and the Host check against DNS rebinding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/request.hpp"
#include "http/testing.hpp"
#include "s3/cors.hpp"

namespace kivo::s3 {
namespace {

struct Outcome {
  int status;
  std::string allowOrigin;
  bool reached;
};

Outcome serve(const std::string& method, const std::string& origin, const std::string& host = "127.0.0.1:24420",
              bool secFetch = false, bool open = false) {
  CorsPolicy policy;
  policy.open = [open] { return open; };
  policy.listedOrigins = [] { return std::vector<std::string>{"https://photos.example.org/"}; };
  policy.hostIsLocal = [](std::string_view h) { return isLocalHost(h, "192.0.2.7"); };
  bool reached = false;
  auto h = S3CORS(policy, [&](http::ResponseWriter& w, http::Request&) {
    reached = true;
    w.writeHeader(200);
  });
  http::Headers hdrs;
  hdrs.set("Host", host);
  if (!origin.empty()) hdrs.set("Origin", origin);
  if (secFetch) hdrs.set("Sec-Fetch-Site", "same-origin");
  if (method == "OPTIONS") hdrs.set("Access-Control-Request-Method", "DELETE");
  auto r = http::Request::make(method, "/photos/x", hdrs);
  http::BufferedResponse w;
  h(w, *r);
  return {w.status, w.headers().get("Access-Control-Allow-Origin"), reached};
}

TEST(S3CORS, OriginsForPreflightAndSimpleRequests) {
  struct Case {
    const char* origin;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"http://localhost:5173", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.3.4.5", true},
      {"http://[::1]:3000", true},
      {"http://photos.localhost:24420", true},
      {"https://photos.example.org", true},   // listed (with a trailing slash in the list)
      {"HTTPS://PHOTOS.EXAMPLE.ORG", true},   // origins compare without letter case
      {"http://photos.example.org", false},   // another scheme is another origin
      {"http://evil.example", false},
      {"null", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost:5173@evil.example", false},
      {"file://", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    Outcome pre = serve("OPTIONS", c.origin);
    Outcome get = serve("GET", c.origin);
    EXPECT_FALSE(pre.reached);  // preflights are never routed
    EXPECT_TRUE(get.reached);   // simple requests are served either way...
    if (c.trusted) {
      EXPECT_EQ(pre.status, 204);
      EXPECT_EQ(pre.allowOrigin, c.origin);
      EXPECT_EQ(get.allowOrigin, c.origin);
    } else {
      EXPECT_EQ(pre.status, 403);
      EXPECT_EQ(pre.allowOrigin, "");
      EXPECT_EQ(get.allowOrigin, "");  // ...but a foreign page cannot read the answer
    }
  }
  // Clients that are not browsers send no Origin: served, no grant needed.
  Outcome plain = serve("GET", "");
  EXPECT_TRUE(plain.reached);
  EXPECT_EQ(plain.allowOrigin, "");
  EXPECT_EQ(serve("OPTIONS", "").status, 204);
}

TEST(S3CORS, ForeignBrowserRequestsMustNameThisMachine) {
  struct Case {
    const char* name;
    const char* origin;
    const char* host;
    bool secFetch;
    int status;
    bool open = false;  // no access keys
  };
  const std::vector<Case> cases = {
      {"rebinding page, foreign origin", "http://evil.example:24420", "evil.example:24420", false, 403},
      {"rebinding page, same-origin GET", "", "evil.example:24420", true, 403},
      {"rebinding preflight", "http://evil.example:24420", "evil.example:24420", false, 403},
      {"foreign page to loopback", "http://evil.example", "127.0.0.1:24420", false, 200},
      {"foreign page to localhost", "http://evil.example", "localhost:24420", false, 200},
      {"foreign page to [::1]", "http://evil.example", "[::1]:24420", false, 200},
      {"foreign page to the listen address", "http://evil.example", "192.0.2.7:24420", false, 200},
      {"trusted page, any host", "http://localhost:3000", "nas.lan:24420", false, 200},
      {"non-browser client, any host", "", "nas.lan:24420", false, 200},
      // Without keys, a DNS name must be this machine's: a same-origin GET without
      // Fetch metadata looks like any client.
      {"no keys: same-origin GET without metadata", "", "evil.example:24420", false, 403, true},
      {"no keys: this machine by localhost", "", "localhost:24420", false, 200, true},
      {"no keys: virtual-hosted bucket", "", "photos.localhost:24420", false, 200, true},
      {"no keys: any address (a forwarded port)", "", "198.51.100.4:24420", false, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool preflight = std::string_view(c.name).find("preflight") != std::string_view::npos;
    Outcome o = serve(preflight ? "OPTIONS" : "GET", c.origin, c.host, c.secFetch, c.open);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.reached, c.status == 200);
  }
}

TEST(S3CORS, LocalHostNames) {
  EXPECT_TRUE(isLocalHost("127.0.0.1:24420"));
  EXPECT_TRUE(isLocalHost("LOCALHOST:1"));
  EXPECT_TRUE(isLocalHost("bucket.localhost"));
  EXPECT_TRUE(isLocalHost("[::1]:24420"));
  EXPECT_TRUE(isLocalHost("[::ffff:127.0.0.1]:24420"));
  EXPECT_FALSE(isLocalHost("evil.example:24420"));
  EXPECT_FALSE(isLocalHost("192.0.2.200:24420"));  // documentation range: never an interface here
  EXPECT_FALSE(isLocalHost(""));
}

}  // namespace
}  // namespace kivo::s3

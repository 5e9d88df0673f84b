/*
 * Checks which route answers a request, which wildcard values it gets, and what is sent when no
 * route fits. Two routers are built: one takes paths literally, the other redirects unclean paths
 * to their clean form. Each route's handler writes its own name and the values it saw, so one
 * comparison of the body proves both the choice of route and the captured parts. Separate tests
 * cover the patterns that handle() refuses and the path cleaning itself.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "http/testing.hpp"

namespace kivo::http {
namespace {

// A handler that answers with the route it belongs to and the wildcard values it saw.
Handler tag(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    // Empty parameters are left out, except key on a route whose name contains "{key...}". There
    // an empty key prints as "key=", which shows that "/photos/" reached the key route with
    // nothing after the slash. The rest wildcard has no such exception, so "/t/" answers just
    // "rest".
    for (const char* p : {"bucket", "key", "id", "x", "rest"}) {
      if (!r.param(p).empty() || (std::string_view(p) == "key" && name.find("{key...}") != std::string::npos))
        out += " " + std::string(p) + "=" + r.param(p);
    }
    (void)w.write(out);
  };
}

Router s3Router() {
  Router r;
  // Object keys may contain "//", "." or "..", so this router must not clean paths; a redirect
  // would turn the key "a//b" into the different key "a/b".
  r.keepPathsLiteral();
  // The pattern "/" also catches paths that fit nothing more specific. "//photos" ends up here
  // because {bucket} does not match an empty segment.
  EXPECT_TRUE(r.handle("GET", "/", tag("GET /")));
  EXPECT_TRUE(r.handle("PUT", "/{bucket}", tag("PUT /{bucket}")));
  EXPECT_TRUE(r.handle("DELETE", "/{bucket}", tag("DELETE /{bucket}")));
  EXPECT_TRUE(r.handle("GET", "/{bucket}", tag("GET /{bucket}")));
  EXPECT_TRUE(r.handle("PUT", "/{bucket}/{key...}", tag("PUT /{bucket}/{key...}")));
  EXPECT_TRUE(r.handle("GET", "/{bucket}/{key...}", tag("GET /{bucket}/{key...}")));
  EXPECT_TRUE(r.handle("HEAD", "/{bucket}/{key...}", tag("HEAD /{bucket}/{key...}")));
  EXPECT_TRUE(r.handle("DELETE", "/{bucket}/{key...}", tag("DELETE /{bucket}/{key...}")));
  return r;
}

Router mgmtRouter() {
  Router r;
  EXPECT_TRUE(r.handle("GET", "/api/v1/devices", tag("GET devices")));
  EXPECT_TRUE(r.handle("POST", "/api/v1/devices", tag("POST devices")));
  EXPECT_TRUE(r.handle("GET", "/api/v1/devices/{id}", tag("GET device")));
  EXPECT_TRUE(r.handle("PATCH", "/api/v1/devices/{id}", tag("PATCH device")));
  EXPECT_TRUE(r.handle("GET", "/api/v1/devices/{id}/webrtc/status", tag("GET status")));
  EXPECT_TRUE(r.handle("POST", "/api/v1/devices/{id}/webrtc/connect", tag("POST connect")));
  // The name includes "{key...}" so that tag prints the key even when it is empty.
  EXPECT_TRUE(r.handle("GET", "/api/v1/buckets/{bucket}/versions/{key...}", tag("GET versions {key...}")));
  EXPECT_TRUE(r.handle("PATCH", "/api/v1/buckets/{bucket}", tag("PATCH bucket")));
  // Specificity probes.
  EXPECT_TRUE(r.handle("GET", "/t/b", tag("literal")));
  // These three patterns overlap on purpose: "/t/b" fits all of them, "/t/c" fits the last two,
  // and "/t/c/d" only the last.
  EXPECT_TRUE(r.handle("GET", "/t/{x}", tag("one")));
  EXPECT_TRUE(r.handle("GET", "/t/{rest...}", tag("rest")));
  // An empty method registers the route for every method; the POST route on the same shape is
  // still accepted and takes precedence for POST.
  EXPECT_TRUE(r.handle("", "/any/{x}", tag("any-method")));
  EXPECT_TRUE(r.handle("POST", "/any/{x}", tag("post-only")));
  return r;
}

struct Case {
  const char* router;  // "s3" or "mgmt"
  const char* method;
  const char* target;
  int status;
  // A null pointer leaves the body unchecked, while "" demands an empty one.
  const char* body;   // expected body (exact)
  const char* extra;  // expected Allow or Location, "" when none
};

// A HEAD request falls back to the GET route when there is no HEAD route, and Allow lists HEAD
// wherever GET is available, in alphabetical order. Redirect targets are cleaned after decoding,
// so "a%2F%2Fb" becomes "a/b", and are then encoded again, so the space in "dev%20ices" returns as
// %20. A single-segment wildcard needs a non-empty segment, which is why "/api/v1/devices/" gives
// 404.
TEST(Router, Table) {
  const Case cases[] = {
      // S3 table: catch-all root, one-segment and rest-of-path wildcards.
      {"s3", "GET", "/", 200, "GET /", ""},
      {"s3", "GET", "/photos", 200, "GET /{bucket} bucket=photos", ""},
      {"s3", "HEAD", "/photos", 200, "GET /{bucket} bucket=photos", ""},
      {"s3", "PUT", "/photos", 200, "PUT /{bucket} bucket=photos", ""},
      {"s3", "GET", "/photos/", 200, "GET /{bucket}/{key...} bucket=photos key=", ""},
      {"s3", "GET", "/photos/2024/a.jpg", 200, "GET /{bucket}/{key...} bucket=photos key=2024/a.jpg", ""},
      {"s3", "GET", "/photos/a%20b%2Fc?x=1", 200, "GET /{bucket}/{key...} bucket=photos key=a b/c", ""},
      {"s3", "HEAD", "/photos/a.jpg", 200, "HEAD /{bucket}/{key...} bucket=photos key=a.jpg", ""},
      {"s3", "DELETE", "/photos/a.jpg", 200, "DELETE /{bucket}/{key...} bucket=photos key=a.jpg", ""},
      {"s3", "POST", "/photos", 405, "Method Not Allowed\n", "DELETE, GET, HEAD, PUT"},
      {"s3", "POST", "/photos/a", 405, "Method Not Allowed\n", "DELETE, GET, HEAD, PUT"},
      {"s3", "POST", "/", 405, "Method Not Allowed\n", "GET, HEAD"},
      // A literal router routes every path as it stands: keys keep empty, "." and ".."
      // segments, encoded or not.
      {"s3", "PUT", "/photos/a//b", 200, "PUT /{bucket}/{key...} bucket=photos key=a//b", ""},
      {"s3", "GET", "/photos/a%2F%2Fb?x=1", 200, "GET /{bucket}/{key...} bucket=photos key=a//b", ""},
      {"s3", "GET", "/photos/./a", 200, "GET /{bucket}/{key...} bucket=photos key=./a", ""},
      {"s3", "GET", "/photos/../x/", 200, "GET /{bucket}/{key...} bucket=photos key=../x/", ""},
      {"s3", "PUT", "/photos/%2e%2e%2f%2e%2e%2fpwned", 200, "PUT /{bucket}/{key...} bucket=photos key=../../pwned", ""},
      {"s3", "GET", "/photos/a%20b/..", 200, "GET /{bucket}/{key...} bucket=photos key=a b/..", ""},
      {"s3", "GET", "//photos", 200, "GET /", ""},
      // Elsewhere unclean paths are redirected, query kept; nothing is routed.
      {"mgmt", "PATCH", "/api/v1/buckets/a//b", 301, "", "/api/v1/buckets/a/b"},
      {"mgmt", "GET", "/api/v1//devices?x=1&uploads", 301,
       "<a href=\"/api/v1/devices?x=1&amp;uploads\">Moved Permanently</a>.\n\n", "/api/v1/devices?x=1&uploads"},
      {"mgmt", "GET", "/api/v1/./devices", 301, nullptr, "/api/v1/devices"},
      {"mgmt", "GET", "/api/v1/devices/../t/", 301, nullptr, "/api/v1/t/"},
      {"mgmt", "GET", "//api/v1/devices", 301, nullptr, "/api/v1/devices"},
      {"mgmt", "GET", "/api/v1/buckets/b/versions/a%2F%2Fb", 301, nullptr, "/api/v1/buckets/b/versions/a/b"},
      {"mgmt", "GET", "/api/v1/devices/a%20b/..", 301, nullptr, "/api/v1/devices"},
      {"mgmt", "GET", "/api/v1/dev%20ices/x/..", 301, nullptr, "/api/v1/dev%20ices"},
      // Management table.
      {"mgmt", "GET", "/api/v1/devices", 200, "GET devices", ""},
      {"mgmt", "HEAD", "/api/v1/devices", 200, "GET devices", ""},
      {"mgmt", "PUT", "/api/v1/devices", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"mgmt", "GET", "/api/v1/devices/d1", 200, "GET device id=d1", ""},
      {"mgmt", "DELETE", "/api/v1/devices/d1", 405, "Method Not Allowed\n", "GET, HEAD, PATCH"},
      {"mgmt", "GET", "/api/v1/devices/d1/webrtc/status", 200, "GET status id=d1", ""},
      {"mgmt", "GET", "/api/v1/devices/d1/webrtc/connect", 405, "Method Not Allowed\n", "POST"},
      {"mgmt", "GET", "/api/v1/devices/", 404, "404 page not found\n", ""},
      {"mgmt", "GET", "/api/v1/nothing", 404, "404 page not found\n", ""},
      {"mgmt", "GET", "/api/v1/devices/d1/extra", 404, "404 page not found\n", ""},
      {"mgmt", "GET", "/api/v1/buckets/b/versions/a/b.jpg", 200, "GET versions {key...} bucket=b key=a/b.jpg", ""},
      {"mgmt", "GET", "/api/v1/buckets/b/versions/", 200, "GET versions {key...} bucket=b key=", ""},
      {"mgmt", "GET", "/api/v1/buckets/b/versions", 404, "404 page not found\n", ""},
      {"mgmt", "PATCH", "/api/v1/buckets/b", 200, "PATCH bucket bucket=b", ""},
      // Most specific wins: literal > {x} > {rest...}.
      {"mgmt", "GET", "/t/b", 200, "literal", ""},
      {"mgmt", "GET", "/t/c", 200, "one x=c", ""},
      {"mgmt", "GET", "/t/c/d", 200, "rest rest=c/d", ""},
      {"mgmt", "GET", "/t/", 200, "rest", ""},
      // A route of the request's own method beats one for every method.
      {"mgmt", "POST", "/any/q", 200, "post-only x=q", ""},
      {"mgmt", "BREW", "/any/q", 200, "any-method x=q", ""},
  };
  // Both routers serve all the cases in turn, so a request must leave no state behind that changes
  // the next answer.
  Router s3 = s3Router();
  Router mgmt = mgmtRouter();
  for (const auto& c : cases) {
    // The case is named in the failure message, since all of them share the same checks.
    SCOPED_TRACE(std::string(c.router) + " " + c.method + " " + c.target);
    auto req = Request::make(c.method, c.target);
    ASSERT_TRUE(req) << req.error().message();
    BufferedResponse w;
    (std::string_view(c.router) == "s3" ? s3 : mgmt).serve(w, *req);
    EXPECT_EQ(w.status, c.status);
    if (c.body) { EXPECT_EQ(w.body, c.body); }
    // The extra column has two uses: the Allow list for 405 and the Location for 301. For other
    // statuses it is not compared.
    if (c.status == 405) { EXPECT_EQ(w.headers().get("Allow"), c.extra); }
    if (c.status == 301) { EXPECT_EQ(w.headers().get("Location"), c.extra); }
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers().get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// Wildcard names do not tell patterns apart: "/a/{other}" clashes with "/a/{id}" for GET but is
// accepted for PUT. The other refusals are a missing leading slash, a rest wildcard that is not
// last, a wildcard filling only part of a segment, a repeated name, and an empty segment.
TEST(Router, RejectsBadPatterns) {
  Router r;
  EXPECT_TRUE(r.handle("GET", "/a/{id}", tag("x")));
  EXPECT_FALSE(r.handle("GET", "/a/{other}", tag("dup")));  // same shape, same method
  EXPECT_TRUE(r.handle("PUT", "/a/{other}", tag("ok")));
  EXPECT_FALSE(r.handle("GET", "no-slash", tag("x")));
  EXPECT_FALSE(r.handle("GET", "/{key...}/x", tag("x")));
  EXPECT_FALSE(r.handle("GET", "/a{b}", tag("x")));
  EXPECT_FALSE(r.handle("GET", "/{a}/{a}", tag("x")));
  EXPECT_FALSE(r.handle("GET", "/a//b", tag("x")));
}

// The result always starts with a slash, and ".." at the root stays at the root, so "/../a" gives
// "/a". A trailing slash survives, as in "/a/b/../" giving "/a/", but a final "." or ".." does not
// leave one: "/a/." gives "/a".
TEST(Router, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},          {"/", "/"},         {"/a/b", "/a/b"},   {"/a/b/", "/a/b/"}, {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},  {"/../a", "/a"},    {"/a/..", "/"},     {"/a/b/../", "/a/"},
      {"a", "/a"},        {"/a/.", "/a"},     {"//", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

}  // namespace
}  // namespace kivo::http

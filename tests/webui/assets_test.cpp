// The embedded UI files and the handler that serves them, routed as the management
// listener routes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "http/router.hpp"
#include "http/testing.hpp"
#include "webui/assets.hpp"

namespace webui = kivo::webui;
namespace http = kivo::http;

namespace {

// Holds copies, so a response can be examined after the router and writer that produced it are
// gone.
struct Served {
  int status;
  http::Headers headers;
  std::string body;
};

// One request through a router holding the UI and one API route, as on the management port.
Served serve(const std::string& method, const std::string& target, http::Headers headers = {}) {
  http::Router router;
  // The UI is registered before the API route, yet the API must still answer for its own path, so
  // precedence may not depend on this order.
  EXPECT_TRUE(webui::registerUIRoutes(router));
  EXPECT_TRUE(router.handle("GET", "/api/v1/setup/status", [](http::ResponseWriter& w, http::Request&) {
    w.headers().set("Content-Type", "application/json");
    (void)w.write("{}");
  }));
  // The policy header is built from Host, so a request needs one; a caller's own value is kept.
  if (!headers.has("Host")) headers.set("Host", "127.0.0.1:24430");
  auto req = http::Request::make(method, target, headers);
  EXPECT_TRUE(req);
  http::BufferedResponse w;
  router.serve(w, *req);
  return {w.status, w.headers(), w.body};
}

}  // namespace

// Every file of ui/ is in the binary, byte for byte: the build step saw all of them.
TEST(WebUIAssets, EmbeddedFilesMatchTheSourceFolder) {
  const std::filesystem::path root = std::filesystem::path(KIVO_SOURCE_DIR) / "ui";
  // The loop only finds source files missing from the binary. Comparing the count afterwards also
  // catches the reverse, an embedded file that no longer exists in the folder.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Asset paths start with a slash, and generic_string keeps forward slashes on every platform.
    const std::string path = "/" + std::filesystem::relative(e.path(), root).generic_string();
    const webui::Asset* a = webui::findAsset(path);
    // Has to be an ASSERT, because the pointer is dereferenced just below.
    ASSERT_NE(a, nullptr) << path;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(a->data, ss.str()) << path;
    EXPECT_EQ(a->etag.size(), 16u) << path;
  }
  EXPECT_EQ(files, webui::embeddedAssets().size());
  // Compares pointers: both paths must lead to the same asset, not merely to equal content.
  EXPECT_EQ(webui::findAsset("/"), webui::findAsset("/index.html"));
}

TEST(WebUIAssets, MediaTypes) {
  EXPECT_EQ(webui::mediaType("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(webui::mediaType("/js/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(webui::mediaType("/style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(webui::mediaType("/icons/camera.svg"), "image/svg+xml");
  EXPECT_EQ(webui::mediaType("/x.bin"), "application/octet-stream");
}

TEST(WebUIAssets, PolicyAdmitsOnlyTheNodeAndNeverInjectedHosts) {
  const std::string p = webui::contentSecurityPolicy("127.0.0.1:24430");
  for (const char* part : {"default-src 'none'", "script-src 'self'", "style-src 'self'",
                           "connect-src 'self' ws://127.0.0.1:24430", "frame-ancestors 'none'", "form-action 'none'"})
    EXPECT_NE(p.find(part), std::string::npos) << part;
  EXPECT_EQ(p.find("unsafe"), std::string::npos);
  // A semicolon would end connect-src and let the rest of the Host value add a directive of its
  // own. Such a host is left out altogether, which leaves connect-src with 'self' alone.
  const std::string injected = webui::contentSecurityPolicy("x; script-src *");
  EXPECT_EQ(injected.find("script-src *"), std::string::npos);
  EXPECT_NE(injected.find("connect-src 'self';"), std::string::npos);
}

TEST(WebUIAssets, ServedWithTypesTagsAndPolicy) {
  auto index = serve("GET", "/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.body, webui::findAsset("/index.html")->data);
  EXPECT_EQ(index.headers.get("Content-Length"), std::to_string(index.body.size()));
  // no-cache lets a browser store the file but makes it ask again before each use; the tag below
  // keeps that cheap.
  EXPECT_EQ(index.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(index.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(index.headers.get("Content-Security-Policy").find("ws://127.0.0.1:24430"), std::string::npos);
  const std::string tag = index.headers.get("ETag");
  // The 16 characters of the asset's etag plus the two quotes that HTTP requires.
  ASSERT_EQ(tag.size(), 18u);

  http::Headers cond;
  // If-None-Match may list several tags, and a match on any of them, here the second, is enough
  // for a 304 without a body.
  cond.set("If-None-Match", "\"other\", " + tag);
  auto again = serve("GET", "/", cond);
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(again.headers.get("ETag"), tag);
  cond.set("If-None-Match", "\"other\"");
  EXPECT_EQ(serve("GET", "/", cond).status, 200);

  auto js = serve("GET", "/js/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  // HEAD must give the status and headers of a GET but no body.
  auto head = serve("HEAD", "/style.css");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.headers.get("Content-Type"), "text/css; charset=utf-8");

  auto missing = serve("GET", "/nothing.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // A known path with an unsupported method gives 405, whereas an unknown path gives 404.
  EXPECT_EQ(serve("DELETE", "/index.html").status, 405);
  // The API keeps its routes; the UI takes only what they leave.
  auto api = serve("GET", "/api/v1/setup/status");
  EXPECT_EQ(api.body, "{}");
}

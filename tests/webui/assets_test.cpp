// The embedded UI files as the management listener serves them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../mgmt/mgmt_fixture.hpp"
#include "webui/assets.hpp"

using kivo::testing::ManagementServer;
namespace webui = kivo::webui;

namespace {

struct UIServer : ManagementServer {
  UIServer() {
    moreRoutes.push_back([](kivo::http::Router& r, kivo::mgmt::Context&) { return webui::registerUIRoutes(r); });
    start();
  }
};

}  // namespace

// Every file of ui/ is in the binary, byte for byte: the build step saw all of them.
TEST(WebUIAssets, EmbeddedFilesMatchTheSourceFolder) {
  const std::filesystem::path root = std::filesystem::path(KIVO_SOURCE_DIR) / "ui";
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string path = "/" + std::filesystem::relative(e.path(), root).generic_string();
    const webui::Asset* a = webui::findAsset(path);
    ASSERT_NE(a, nullptr) << path;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(a->data, ss.str()) << path;
    EXPECT_EQ(a->etag.size(), 16u) << path;
  }
  EXPECT_EQ(files, webui::embeddedAssets().size());
  EXPECT_EQ(webui::findAsset("/"), webui::findAsset("/index.html"));
}

TEST(WebUIAssets, MediaTypes) {
  EXPECT_EQ(webui::mediaType("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(webui::mediaType("/js/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(webui::mediaType("/style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(webui::mediaType("/icon.svg"), "image/svg+xml");
  EXPECT_EQ(webui::mediaType("/x.bin"), "application/octet-stream");
}

TEST(WebUIAssets, PolicyAdmitsOnlyTheNodeAndNeverInjectedHosts) {
  const std::string p = webui::contentSecurityPolicy("127.0.0.1:24430");
  for (const char* part : {"default-src 'none'", "script-src 'self'", "style-src 'self'",
                           "connect-src 'self' ws://127.0.0.1:24430", "frame-ancestors 'none'", "form-action 'none'"})
    EXPECT_NE(p.find(part), std::string::npos) << part;
  EXPECT_EQ(p.find("unsafe"), std::string::npos);
  const std::string injected = webui::contentSecurityPolicy("x; script-src *");
  EXPECT_EQ(injected.find("script-src *"), std::string::npos);
  EXPECT_NE(injected.find("connect-src 'self';"), std::string::npos);
}

TEST(WebUIAssets, ServedWithTypesTagsAndPolicy) {
  UIServer s;
  auto index = s.call("GET", "/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(index.body, webui::findAsset("/index.html")->data);
  EXPECT_EQ(index.headers["cache-control"], "no-cache");
  EXPECT_EQ(index.headers["x-content-type-options"], "nosniff");
  EXPECT_NE(index.headers["content-security-policy"].find("ws://127.0.0.1:" + s.port()), std::string::npos);
  const std::string tag = index.headers["etag"];
  ASSERT_EQ(tag.size(), 18u);

  auto again = s.call("GET", "/", "", {{"If-None-Match", "\"other\", " + tag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(again.headers["etag"], tag);

  auto js = s.call("GET", "/js/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.headers["content-type"], "text/javascript; charset=utf-8");
  auto head = s.call("HEAD", "/style.css");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-type"], "text/css; charset=utf-8");

  EXPECT_EQ(s.call("GET", "/nothing.js").status, 404);
  EXPECT_EQ(s.call("DELETE", "/index.html").status, 405);
  // The API keeps its routes; the UI takes only what they leave.
  auto api = s.call("GET", "/api/v1/setup/status");
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(api.headers["content-type"], "application/json");
  // The guard stands in front of the files too.
  EXPECT_EQ(s.call("GET", "/", "", {{"Host", "evil.example:80"}}).status, 403);
}

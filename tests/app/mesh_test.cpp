// startMesh refuses an unusable signaling address or node id before it starts anything.
#include <gtest/gtest.h>

#include "app/mesh.hpp"

namespace kivo::app {
namespace {

TEST(StartMesh, UnusableSignalingURLIsQuotedWithEscapes) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"127.0.0.1:24440", R"(invalid signaling_url "127.0.0.1:24440")"},  // no scheme
      {"", R"(invalid signaling_url "")"},
      {"ws://\x01h\v:1", R"(invalid signaling_url "ws://\x01h\v:1")"},
      {"\xC2\xA0ws://\xFF:1\xE2\x80\xA8", R"(invalid signaling_url "\u00a0ws://\xff:1\u2028")"},
  };
  for (const auto& c : cases) {
    nodecfg::Data d;
    d.SignalingURL = c.url;
    auto st = startMesh(CancelToken::make(), nullptr, nullptr, d, nullptr, {});
    ASSERT_FALSE(st) << c.url;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(StartMesh, EmptyNodeIDIsRefused) {
  nodecfg::Data d;
  d.SignalingURL = "http://127.0.0.1:1";
  // Blanks alone count as empty. The address above has a scheme, so the refusal comes from the
  // node id.
  d.NodeID = " \t ";
  auto st = startMesh(CancelToken::make(), nullptr, nullptr, d, nullptr, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "node_id is empty");
}

}  // namespace
}  // namespace kivo::app

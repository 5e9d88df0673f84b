// The Hub over TLS: the server certificate must chain to a trusted root and name the host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "log_capture.hpp"
#include "signaling/hub.hpp"
#include "signaling/url.hpp"
#include "tls_server.hpp"

namespace kivo::signaling {
namespace {

using namespace std::chrono_literals;

class HubTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("kivo-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Two self-signed certificates: one naming 127.0.0.1, one naming another host only.
    for (auto [name, san] : {std::pair{"good", "IP:127.0.0.1"}, std::pair{"other", "DNS:other.example"}}) {
      std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=kivo-test -addext subjectAltName=" +
                        std::string(san) + " -keyout " + (dir / (std::string(name) + ".key")).string() + " -out " +
                        (dir / (std::string(name) + ".crt")).string() + " 2>/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  void TearDown() override {
    root.cancel();
    for (auto& h : hubs) EXPECT_TRUE(h->WaitStopped(30s));
    if (HasFailure()) logs.dump();
    std::filesystem::remove_all(dir);
  }
  std::shared_ptr<Hub> start(const std::string& url, const std::string& node, TLSOptions tls) {
    Timing t;
    t.firstReconnectDelay = 50ms;
    t.maxReconnectDelay = 200ms;
    auto hub = Hub::Create(*ParseUpstream(url), "tok", node, "", 0, t, std::move(tls));
    hubs.push_back(hub);
    hub->Start(root);
    return hub;
  }
  std::string file(const char* n) { return (dir / n).string(); }

  kivo::testing::LogCapture logs;
  DeadlineTimers timers;  // declared before every token that may register with it
  CancelToken root = CancelToken::make(timers);
  std::filesystem::path dir;
  std::vector<std::shared_ptr<Hub>> hubs;
};

TEST_F(HubTLS, VerifiesChainAndHostName) {
  kivo::testing::TLSServer good(file("good.crt"), file("good.key"));
  kivo::testing::TLSServer other(file("other.crt"), file("other.key"));

  // Not in the system trust store: refused.
  start(good.url(), "untrusted", {});
  EXPECT_TRUE(logs.waitFor({"msg=\"signaling disconnected\"", "node=untrusted", "certificate verify failed"}));

  // Trusted, but issued for another host: refused.
  start(other.url(), "wronghost", {.caFile = file("other.crt")});
  EXPECT_TRUE(logs.waitFor({"msg=\"signaling disconnected\"", "node=wronghost", "certificate verify failed"}));

  // Trusted and naming the address dialled: connected.
  auto ok = start(good.url(), "trusted", {.caFile = file("good.crt")});
  auto t = CancelToken::withDeadline(timers, CancelToken::Clock::now() + 30s);
  ASSERT_TRUE(ok->WaitConnected(t));
  EXPECT_TRUE(ok->Send({.type = "offer", .toNodeID = "x", .sdp = "over tls"}));
  EXPECT_EQ(other.upgraded(), 0);
  EXPECT_EQ(good.upgraded(), 1);
}

}  // namespace
}  // namespace kivo::signaling

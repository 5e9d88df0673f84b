// The Windows service's portable parts: the body's statuses and exit codes with a
// stand-in run and scripted controls, and the command-line quoting of its arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/service_body.hpp"
#include "logging/capture.hpp"

namespace kivo::app {
namespace {

using namespace std::chrono_literals;

// The statuses reported, in order.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ServiceStatus> seen;
  StatusReporter reporter() {
    return [this](const ServiceStatus& s) {
      std::lock_guard lk(mu);
      seen.push_back(s);
      cv.notify_all();
    };
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return seen.size() >= n; });
  }
};

const ServiceStatus startPending{ServiceState::StartPending, false, 0};
const ServiceStatus running{ServiceState::Running, true, 0};
const ServiceStatus stopPending{ServiceState::StopPending, false, 0};

TEST(ServiceBody, StopAndShutdownEndTheRunWithExitCodeZero) {
  for (auto kind : {ServiceControl::Stop, ServiceControl::Shutdown}) {
    ServiceControls controls;
    Reports reports;
    logging::CaptureLogs logs;
    std::thread manager([&] {
      ASSERT_TRUE(reports.waitFor(2));
      controls.push({ServiceControl::Interrogate, 4});
      controls.push({ServiceControl::Other, 128});  // a paramchange, say
      ASSERT_TRUE(reports.waitFor(3));
      controls.push({kind, 1});
    });
    bool sawCancel = false;
    auto code = runServiceBody(
        [&](const CancelToken& token) -> Status {
          token.wait();
          sawCancel = true;
          return fail(ErrCancelled);  // what run returns when stopped: not a failure
        },
        controls, reports.reporter());
    manager.join();
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(sawCancel);
    // Interrogate repeats the running status; the unknown control is only logged.
    EXPECT_EQ(reports.seen, (std::vector<ServiceStatus>{startPending, running, running, stopPending}));
    EXPECT_TRUE(logs.waitFor("unexpected service control request", 1s));
    EXPECT_FALSE(logs.waitFor("service shutdown error", 0ms));
  }
}

TEST(ServiceBody, FailuresEndWithExitCodeOne) {
  {
    // run ends by itself with an error (a port taken): running, then stopped with 1.
    ServiceControls controls;
    Reports reports;
    logging::CaptureLogs logs;
    auto code = runServiceBody([](const CancelToken&) -> Status { return fail("listen tcp :24420: bind: in use"); },
                               controls, reports.reporter());
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(reports.seen, (std::vector<ServiceStatus>{startPending, running}));
    ASSERT_TRUE(logs.waitFor("service stopped with error", 1s));
    EXPECT_NE(logs.lines().back().find("err=\"listen tcp :24420: bind: in use\""), std::string::npos);
  }
  {
    // run ends by itself without an error: exit code 0.
    ServiceControls controls;
    Reports reports;
    EXPECT_EQ(runServiceBody([](const CancelToken&) -> Status { return ok(); }, controls, reports.reporter()), 0u);
  }
  {
    // The shutdown after a stop fails (its deadline passed).
    ServiceControls controls;
    Reports reports;
    logging::CaptureLogs logs;
    controls.push({ServiceControl::Stop, 1});
    auto code = runServiceBody(
        [](const CancelToken& token) -> Status {
          token.wait();
          return fail(ErrDeadlineExceeded);
        },
        controls, reports.reporter());
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(reports.seen, (std::vector<ServiceStatus>{startPending, running, stopPending}));
    EXPECT_TRUE(logs.waitFor("service shutdown error", 1s));
  }
}

TEST(ServiceBody, WindowsQuotingRoundTripsThroughTheCommandLineRules) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\kivo\kivo-node.exe)", R"(C:\kivo\kivo-node.exe)"},
      {R"(C:\Program Files\KIVO\kivo-node.exe)", R"("C:\Program Files\KIVO\kivo-node.exe")"},
      {R"(C:\My Data\)", R"("C:\My Data\\")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(x\"y z)", R"("x\\\"y z")"},
      {"", R"("")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(windowsQuoteArg(in), want) << in;
}

}  // namespace
}  // namespace kivo::app

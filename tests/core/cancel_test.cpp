#include "core/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kivo {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, CancelWakesWaitersAndRunsCallbacksOnce) {
  auto t = CancelToken::make();
  std::atomic<int> calls{0};
  t.onCancel([&] { ++calls; });
  std::thread waiter([&] { t.wait(); });
  t.cancel();
  t.cancel();
  waiter.join();
  EXPECT_TRUE(t.cancelled());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(t.err()->is(ErrCancelled));
  // Registering after the end runs at once.
  t.onCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(CancelToken, ChildEndsWithParentOrOwnDeadline) {
  // With a timer service the deadline is kept by its timer; without one, by the wait.
  for (bool service : {true, false}) {
    DeadlineTimers timers;
    auto parent = service ? CancelToken::make(timers) : CancelToken::make();
    auto c1 = parent.child();
    auto c2 = parent.child(CancelToken::Clock::now() + 20ms);
    EXPECT_TRUE(c2.waitFor(5s)) << service;
    EXPECT_TRUE(c2.err()->is(ErrDeadlineExceeded)) << service;
    EXPECT_FALSE(parent.cancelled()) << service;
    EXPECT_FALSE(c1.cancelled()) << service;
    parent.cancel();
    EXPECT_TRUE(c1.cancelled()) << service;
    // A child of an ended parent starts ended.
    EXPECT_TRUE(parent.child().cancelled()) << service;
  }
}

// The service ends a token at its deadline with nobody waiting on it: its callbacks
// run (a blocked read is closed that way), for roots and for children alike.
TEST(CancelToken, DeadlineRunsCallbacksWithoutAWaiter) {
  DeadlineTimers timers;
  auto root = CancelToken::make(timers);
  struct Case {
    const char* what;
    CancelToken token;
  } cases[] = {
      {"root", CancelToken::withDeadline(timers, CancelToken::Clock::now() + 10ms)},
      {"child", root.child(CancelToken::Clock::now() + 10ms)},
      {"grandchild", root.child().child(CancelToken::Clock::now() + 10ms)},
  };
  for (auto& tc : cases) {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    tc.token.onCancel([&] {
      std::lock_guard lk(mu);
      ran = true;
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return ran; })) << tc.what;
  }
  EXPECT_FALSE(root.cancelled());
}

TEST(DeadlineTimers, CancelledOrPendingAtTheEndNeverRun) {
  std::atomic<int> ran{0};
  std::mutex mu;
  std::condition_variable cv;
  {
    DeadlineTimers timers;
    auto id = timers.at(DeadlineTimers::Clock::now() + 10ms, [&] { ran += 100; });
    timers.cancel(id);
    timers.at(DeadlineTimers::Clock::now() + 1h, [&] { ran += 1000; });
    timers.at(DeadlineTimers::Clock::now() + 20ms, [&] {
      std::lock_guard lk(mu);
      ran += 1;
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return ran.load() != 0; }));
  }  // joined here, with the one-hour timer still pending
  EXPECT_EQ(ran.load(), 1);
}

TEST(CancelToken, WaitForTimesOutWhileAlive) {
  auto t = CancelToken::make();
  EXPECT_FALSE(t.waitFor(10ms));
}

}  // namespace
}  // namespace kivo

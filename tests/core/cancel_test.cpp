#include "core/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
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
  auto parent = CancelToken::make();
  auto c1 = parent.child();
  auto c2 = parent.child(CancelToken::Clock::now() + 20ms);
  EXPECT_TRUE(c2.waitFor(5s));
  EXPECT_TRUE(c2.err()->is(ErrDeadlineExceeded));
  EXPECT_FALSE(parent.cancelled());
  EXPECT_FALSE(c1.cancelled());
  parent.cancel();
  EXPECT_TRUE(c1.cancelled());
  // A child of an ended parent starts ended.
  EXPECT_TRUE(parent.child().cancelled());
}

TEST(CancelToken, WaitForTimesOutWhileAlive) {
  auto t = CancelToken::make();
  EXPECT_FALSE(t.waitFor(10ms));
}

}  // namespace
}  // namespace kivo

// DeadlineTimers: one owned thread that runs callbacks at their deadlines.
//
// The process has one, owned by the runtime in run(); tests make their own. Cancel
// tokens with deadlines register here instead of starting a thread each.
//
// Thread-safety: every operation may be called from any thread, including from a
// callback. Callbacks run on the timer thread, one at a time, and must not block.
// The destructor ends and joins the thread; timers still pending never run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kivo {

class DeadlineTimers {
 public:
  using Clock = std::chrono::steady_clock;

  DeadlineTimers();
  ~DeadlineTimers();
  DeadlineTimers(const DeadlineTimers&) = delete;
  DeadlineTimers& operator=(const DeadlineTimers&) = delete;

  // The queue, shared with whoever holds on to the service (cancel tokens): once the
  // service has gone, registering fails and cancelling is a no-op.
  struct Impl;

  // Runs fn at `when` (at once if it has passed) unless cancelled first. Returns an id
  // for cancel; 0 when the service has stopped (fn never runs).
  std::uint64_t at(Clock::time_point when, std::function<void()> fn) { return at(*impl_, when, std::move(fn)); }
  void cancel(std::uint64_t id) { cancel(*impl_, id); }
  static std::uint64_t at(Impl& impl, Clock::time_point when, std::function<void()> fn);
  static void cancel(Impl& impl, std::uint64_t id);

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivo

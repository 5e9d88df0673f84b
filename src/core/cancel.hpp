// CancelToken: a shared cancellation flag with waiting and deadlines.
//
// A token is cancelled once (by cancel(), by its deadline passing, or by its parent
// ending) and stays cancelled. Every background task takes one and ends when it is
// cancelled. Children made with child() end when the parent ends or their own
// deadline passes, whichever comes first.
//
// Deadlines are kept by a DeadlineTimers service, which a root token is given and its
// descendants inherit: no token starts a thread. The token's own reads and waits
// (cancelled(), err(), waitUntil(), wait()) honour its deadline in any case; under a
// root made without a service, its onCancel callbacks run only when one of those
// notices the deadline has passed.
//
// Thread-safety: all operations may be called from any thread. Callbacks registered
// with onCancel run on the thread that cancels (or at once, if already cancelled)
// and must not block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/timers.hpp"

namespace kivo {

// The error kind of operations ended by cancellation.
inline const ErrorKind ErrCancelled{"context canceled"};
inline const ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};

class CancelToken {
 public:
  using Clock = std::chrono::steady_clock;

  // A fresh root token that never ends on its own.
  static CancelToken make();
  // A root token whose descendants' deadlines are kept by timers.
  static CancelToken make(DeadlineTimers& timers);
  // A root token that ends at the deadline (or on cancel()), kept by timers.
  static CancelToken withDeadline(DeadlineTimers& timers, Clock::time_point deadline);

  // A child that ends with this token, on its own cancel(), or at `deadline`.
  CancelToken child(std::optional<Clock::time_point> deadline = std::nullopt) const;
  // A child whose descendants' deadlines are kept by timers (which it uses instead of
  // this token's service).
  CancelToken child(DeadlineTimers& timers) const;

  void cancel() const;
  bool cancelled() const;
  // Why the token ended: ErrCancelled or ErrDeadlineExceeded; empty while alive.
  std::optional<Error> err() const;

  // Blocks until cancelled or `until` passes; returns cancelled().
  bool waitUntil(Clock::time_point until) const;
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    return waitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }
  // Blocks until cancelled.
  void wait() const;

  // Runs fn once when the token ends (at once if it already has). The returned id
  // can be passed to removeCallback.
  std::uint64_t onCancel(std::function<void()> fn) const;
  void removeCallback(std::uint64_t id) const;

 struct State;  // internal

 private:
  explicit CancelToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace kivo

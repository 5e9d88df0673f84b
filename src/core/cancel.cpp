#include "core/cancel.hpp"

#include <map>

namespace kivo {

struct CancelToken::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                  // guarded by mu
  const ErrorKind* reason = nullptr;                  // guarded by mu
  std::uint64_t nextId = 1;                           // guarded by mu
  std::map<std::uint64_t, std::function<void()>> callbacks;  // guarded by mu
  // The parent's callback that cancels this child; removed when this state dies.
  std::shared_ptr<State> parent;
  std::uint64_t parentCallback = 0;
  // The service that keeps deadlines in this tree (empty: none), this token's deadline
  // and its timer there.
  std::shared_ptr<DeadlineTimers::Impl> timers;
  std::optional<CancelToken::Clock::time_point> deadline;
  std::uint64_t timer = 0;

  ~State() {
    if (parent) {
      std::lock_guard lk(parent->mu);
      parent->callbacks.erase(parentCallback);
    }
    if (timer != 0) DeadlineTimers::cancel(*timers, timer);
  }

  // Ends the token when its deadline has passed (its timer may not have run yet, or
  // there is none): true when done. Called with mu held; returns with it held.
  bool doneOrExpired(std::unique_lock<std::mutex>& lk) {
    if (done || !deadline || CancelToken::Clock::now() < *deadline) return done;
    lk.unlock();
    finish(ErrDeadlineExceeded);
    lk.lock();
    return done;
  }

  void finish(const ErrorKind& why) {
    std::map<std::uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      reason = &why;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }
};

namespace {

// Ends the token at its deadline unless it ends earlier. The timer holds only a weak
// reference, so an abandoned token is not kept alive by it, and the token's end (or
// destruction) removes the timer.
void armDeadline(const std::shared_ptr<CancelToken::State>& s, CancelToken::Clock::time_point deadline);

}  // namespace

CancelToken CancelToken::make() { return CancelToken(std::make_shared<State>()); }

CancelToken CancelToken::make(DeadlineTimers& timers) {
  auto s = std::make_shared<State>();
  s->timers = timers.impl();
  return CancelToken(s);
}

CancelToken CancelToken::withDeadline(DeadlineTimers& timers, Clock::time_point deadline) {
  auto s = std::make_shared<State>();
  s->timers = timers.impl();
  armDeadline(s, deadline);
  return CancelToken(s);
}

CancelToken CancelToken::child(std::optional<Clock::time_point> deadline) const {
  auto c = std::make_shared<State>();
  c->timers = s_->timers;
  std::weak_ptr<State> weak = c;
  std::uint64_t id = onCancel([weak] {
    if (auto cs = weak.lock()) cs->finish(ErrCancelled);
  });
  {
    std::lock_guard lk(s_->mu);
    if (s_->callbacks.contains(id)) {
      c->parent = s_;
      c->parentCallback = id;
    }
  }
  if (cancelled()) c->finish(ErrCancelled);
  if (deadline) armDeadline(c, *deadline);
  return CancelToken(c);
}

CancelToken CancelToken::child(DeadlineTimers& timers) const {
  CancelToken c = child();
  c.s_->timers = timers.impl();  // not shared yet: no other thread can see c
  return c;
}

void CancelToken::cancel() const { s_->finish(ErrCancelled); }

bool CancelToken::cancelled() const {
  std::unique_lock lk(s_->mu);
  return s_->doneOrExpired(lk);
}

std::optional<Error> CancelToken::err() const {
  std::unique_lock lk(s_->mu);
  if (!s_->doneOrExpired(lk)) return std::nullopt;
  return Error(*s_->reason);
}

bool CancelToken::waitUntil(Clock::time_point until) const {
  std::unique_lock lk(s_->mu);
  // The token's own deadline bounds the wait, timer or not.
  if (s_->deadline) until = std::min(until, *s_->deadline);
  s_->cv.wait_until(lk, until, [&] { return s_->done; });
  return s_->doneOrExpired(lk);
}

void CancelToken::wait() const {
  std::unique_lock lk(s_->mu);
  if (s_->deadline) {
    s_->cv.wait_until(lk, *s_->deadline, [&] { return s_->done; });
    if (s_->doneOrExpired(lk)) return;
  }
  s_->cv.wait(lk, [&] { return s_->done; });
}

std::uint64_t CancelToken::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      std::uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelToken::removeCallback(std::uint64_t id) const {
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

namespace {

void armDeadline(const std::shared_ptr<CancelToken::State>& s, CancelToken::Clock::time_point deadline) {
  std::lock_guard lk(s->mu);
  if (s->done) return;
  s->deadline = deadline;
  if (!s->timers) return;
  std::weak_ptr<CancelToken::State> weak = s;
  s->timer = DeadlineTimers::at(*s->timers, deadline, [weak] {
    if (auto st = weak.lock()) st->finish(ErrDeadlineExceeded);
  });
}

}  // namespace

}  // namespace kivo

#include "core/cancel.hpp"

#include <map>
#include <thread>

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

  ~State() {
    if (parent) {
      std::lock_guard lk(parent->mu);
      parent->callbacks.erase(parentCallback);
    }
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

// Ends the token at its deadline unless it ends earlier. The thread holds only a weak
// reference, so an abandoned token is not kept alive by its timer.
void armDeadline(const std::shared_ptr<CancelToken::State>& s, CancelToken::Clock::time_point deadline);

}  // namespace

CancelToken CancelToken::make() { return CancelToken(std::make_shared<State>()); }

CancelToken CancelToken::withDeadline(Clock::time_point deadline) {
  auto s = std::make_shared<State>();
  armDeadline(s, deadline);
  return CancelToken(s);
}

CancelToken CancelToken::child(std::optional<Clock::time_point> deadline) const {
  auto c = std::make_shared<State>();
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

void CancelToken::cancel() const { s_->finish(ErrCancelled); }

bool CancelToken::cancelled() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

std::optional<Error> CancelToken::err() const {
  std::lock_guard lk(s_->mu);
  if (!s_->done) return std::nullopt;
  return Error(*s_->reason);
}

bool CancelToken::waitUntil(Clock::time_point until) const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait_until(lk, until, [&] { return s_->done; });
  return s_->done;
}

void CancelToken::wait() const {
  std::unique_lock lk(s_->mu);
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
  std::weak_ptr<CancelToken::State> weak = s;
  std::thread([weak, deadline] {
    for (;;) {
      auto st = weak.lock();
      if (!st) return;
      std::unique_lock lk(st->mu);
      if (st->done) return;
      // Wake at least once a second so an abandoned token releases this thread.
      auto until = std::min(deadline, CancelToken::Clock::now() + std::chrono::seconds(1));
      st->cv.wait_until(lk, until, [&] { return st->done; });
      if (st->done) return;
      if (CancelToken::Clock::now() >= deadline) {
        lk.unlock();
        st->finish(ErrDeadlineExceeded);
        return;
      }
    }
  }).detach();
}

}  // namespace

}  // namespace kivo

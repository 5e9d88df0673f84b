#include "core/timers.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kivo {

struct DeadlineTimers::Impl {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // guarded by mu
  std::uint64_t nextId = 1;  // guarded by mu
  // Ordered by deadline, then by registration: the earliest is first.
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> queue;  // guarded by mu
  std::map<std::uint64_t, Clock::time_point> whenOf;  // guarded by mu
  std::thread thread;

  void loop() {
    std::unique_lock lk(mu);
    while (!stopping) {
      if (queue.empty()) {
        cv.wait(lk);
        continue;
      }
      auto first = queue.begin();
      // A copy: the entry may be cancelled (and freed) while this waits.
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        cv.wait_until(lk, when);
        continue;
      }
      auto fn = std::move(first->second);
      whenOf.erase(first->first.second);
      queue.erase(first);
      lk.unlock();
      fn();
      fn = nullptr;  // released before the lock is taken again
      lk.lock();
    }
  }
};

DeadlineTimers::DeadlineTimers() : impl_(std::make_shared<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

DeadlineTimers::~DeadlineTimers() {
  decltype(impl_->queue) dropped;
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
    dropped.swap(impl_->queue);
    impl_->whenOf.clear();
  }
  impl_->cv.notify_all();
  impl_->thread.join();
}

std::uint64_t DeadlineTimers::at(Impl& impl, Clock::time_point when, std::function<void()> fn) {
  std::lock_guard lk(impl.mu);
  if (impl.stopping) return 0;
  std::uint64_t id = impl.nextId++;
  bool earliest = impl.queue.empty() || when < impl.queue.begin()->first.first;
  impl.queue.emplace(std::pair{when, id}, std::move(fn));
  impl.whenOf.emplace(id, when);
  if (earliest) impl.cv.notify_all();
  return id;
}

void DeadlineTimers::cancel(Impl& impl, std::uint64_t id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard lk(impl.mu);
  auto it = impl.whenOf.find(id);
  if (it == impl.whenOf.end()) return;
  auto q = impl.queue.find({it->second, id});
  if (q != impl.queue.end()) {
    dropped = std::move(q->second);
    impl.queue.erase(q);
  }
  impl.whenOf.erase(it);
}

}  // namespace kivo

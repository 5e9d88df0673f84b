/*
 * Runs queued jobs on threads that are started only when the queue outgrows the waiting ones.
 * Submitters and workers share the queue, the idle count and the stop flag under one mutex, and
 * every accepted job wakes one waiting thread. Stopping raises the flag, lets the workers drain
 * the queue and joins them.
 */
#include "runtime/worker_pool.hpp"

#include <exception>
#include <string>

#include "logging/log.hpp"

namespace kivo {

WorkerPool::WorkerPool(std::size_t maxThreads) : max_(maxThreads == 0 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::submit(std::function<void()> job) {
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  // Compares with the whole queue: with one idle thread and one job it has not taken yet, a second
  // job makes 1 < 2 and starts another thread.
  if (idle_ < jobs_.size() && threads_.size() < max_) {
    try {
      threads_.emplace_back([this] { loop(); });
      ++idle_;  // counted as waiting until it takes its first job
    } catch (const std::exception& e) {
      // The threads already running take the job later.
      logging::warn("runtime: cannot start a worker thread", {{"err", std::string(e.what())}});
    }
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) {
      --idle_;
      return;  // stopping and nothing left
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    --idle_;
    lk.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      logging::error("runtime: worker job failed", {{"err", std::string(e.what())}});
    } catch (...) {
      logging::error("runtime: worker job failed", {{"err", "unknown exception"}});
    }
    job = nullptr;  // release what the job held before waiting again
    lk.lock();
    ++idle_;
  }
}

void WorkerPool::stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // The joins run outside the lock, which loop needs to finish; a second call finds no threads.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

}  // namespace kivo

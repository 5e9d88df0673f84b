// A bounded set of threads for work that may block (SQLite, files, streamed bodies),
// which cannot run on the I/O threads: complete HTTP requests of every listener.
// A thread per connection would let idle and slow clients exhaust the process. The
// pool starts threads as work arrives, up to `maxThreads`; beyond that jobs wait in a
// queue, in arrival order.
//
// Thread-safety: submit from any thread; stop (also run by the destructor) from a
// thread that is not one of the pool's own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; false after stop (the job is not run). A job that throws is logged.
  bool submit(std::function<void()> job);
  // Runs the jobs already queued, then joins every thread.
  void stop();

  // Jobs waiting for a thread.
  std::size_t queued() const;

 private:
  void loop();

  const std::size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::size_t idle_ = 0;                    // guarded by mu_: threads waiting for a job
  bool stopping_ = false;                   // guarded by mu_
  std::vector<std::jthread> threads_;       // guarded by mu_ (grown under it, joined by stop)
};

}  // namespace kivo

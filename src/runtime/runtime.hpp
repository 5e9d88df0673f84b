// Runtime: the threads of one node process, owned in one place.
//
//   - an I/O context with a few threads: sockets, strands and asynchronous timers of
//     every listener (connections waiting for their headers, taken-over streams);
//   - a bounded pool of workers for work that may block (complete HTTP requests);
//   - the deadline timers that cancel tokens register with.
//
// run() makes one and hands it to whatever serves; tests make their own, and an HTTP
// server made without one owns a private one. Several nodes in one test process each
// have theirs: nothing here is process-wide.
//
// Life: the threads start with the runtime. stop() (also run by the destructor) lets
// the workers finish the jobs already queued, stops the I/O context, joins every
// thread and then destroys what is still queued on the context, so that nothing it
// holds outlives the runtime. Whoever posts to the runtime must be gone or stopped
// before that, or accept that its pending work is dropped.
//
// Thread-safety: every accessor may be called from any thread; stop from a thread
// that is not one of the runtime's own.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include "core/timers.hpp"
#include "runtime/worker_pool.hpp"

namespace kivo {

struct RuntimeOptions {
  // Threads reading header blocks and driving asynchronous streams.
  std::size_t ioThreads = 2;
  // Threads running blocking work, such as complete HTTP requests.
  std::size_t workers = 128;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions opts = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return *io_; }
  WorkerPool& workers() { return workers_; }
  DeadlineTimers& timers() { return timers_; }

  // True once the I/O threads have been joined: nothing runs on the context any more,
  // so what would be posted to it may run directly.
  bool ioStopped() const { return ioStopped_.load(); }

  // See above. Safe to call more than once.
  void stop();

 private:
  DeadlineTimers timers_;
  std::optional<boost::asio::io_context> io_;
  WorkerPool workers_;
  std::vector<std::jthread> ioThreads_;
  std::atomic<bool> ioStopped_{false};
};

}  // namespace kivo

#include "runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <string>

#include "logging/log.hpp"

namespace kivo {

Runtime::Runtime(RuntimeOptions opts) : workers_(opts.workers) {
  const std::size_t n = opts.ioThreads == 0 ? 1 : opts.ioThreads;
  io_.emplace(static_cast<int>(n));
  for (std::size_t i = 0; i < n; ++i) {
    ioThreads_.emplace_back([io = &*io_] {
      // Keeps running while idle, until stop.
      auto work = boost::asio::make_work_guard(*io);
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          logging::error("runtime: I/O loop", {{"err", std::string(e.what())}});
        }
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  // Workers first: a finishing request posts its connection's next step to the I/O
  // threads, which therefore still run.
  workers_.stop();
  if (!io_) return;
  io_->stop();
  for (auto& t : ioThreads_) t.join();
  ioThreads_.clear();
  ioStopped_ = true;
  // Handlers that never ran (and the sockets and streams they hold) go now.
  io_.reset();
}

}  // namespace kivo

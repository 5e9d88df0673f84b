// What the parts of one HTTP server share: its options and handler, the I/O context
// and its threads, the request workers, and the table of open connections that the
// listener fills, the connections leave, and shutdown walks.
//
// Internal to src/http (server.cpp, listener.cpp, connection.cpp).
//
// Thread-safety: the fields under `mu` are guarded by it; the rest is set before
// serving starts and then only read. Lock order: mu, then a WorkerPool's own mutex.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "http/response.hpp"
#include "http/server.hpp"
#include "http/worker_pool.hpp"

namespace kivo::http::detail {

class Connection;

// "Connection refused" -> "connection refused", as error texts read in logs.
inline std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

struct ServerCore {
  ServerCore(std::string a, Handler h, ServerOptions o)
      : addr(std::move(a)), handler(std::move(h)), opts(o), workers(o.workers) {
    ioc.emplace(static_cast<int>(o.ioThreads == 0 ? 1 : o.ioThreads));
  }

  const std::string addr;
  const Handler handler;
  const ServerOptions opts;

  // Connections and the listener run on strands of this context; reset by the server
  // once its threads have been joined, so that pending handlers (and the connections
  // they hold) go while everything else here still exists.
  std::optional<boost::asio::io_context> ioc;
  WorkerPool workers;

  std::mutex mu;
  std::condition_variable cv;             // connections closing, serving ending
  bool closing = false;                   // guarded by mu
  std::atomic<bool> closingFlag{false};   // mirrors `closing` for lock-free reads
  bool ioStopped = false;                 // guarded by mu: the I/O threads have been joined
  std::unordered_set<std::shared_ptr<Connection>> conns;  // guarded by mu: open connections
  std::deque<std::shared_ptr<Connection>> waiting;        // guarded by mu: accepted, waiting for a place
  bool acceptPaused = false;              // guarded by mu: too many are waiting
  std::optional<Error> acceptError;       // guarded by mu: accepting failed for good
  std::function<void()> resumeAccept;     // set by the listener before serving

  // A new connection: it starts at once, or waits for a place at the cap (an idle
  // one is asked to make room). Runs on the listener's strand; false when the
  // listener should stop accepting for now (resumeAccept starts it again).
  bool admit(const std::shared_ptr<Connection>& c);
  // A connection closed: its place goes to the next waiting one.
  void connectionDone(const std::shared_ptr<Connection>& c);

 private:
  void evictIdle();  // mu held
};

}  // namespace kivo::http::detail

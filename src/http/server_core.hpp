// What the parts of one HTTP server share: its options and handler, the runtime it
// serves on (I/O context and request workers), and the table of open connections that
// the listener fills, the connections leave, and shutdown walks. Connections and the
// listener hold it by shared pointer: their handlers still queued on the runtime may
// outlive the server.
//
// Internal to src/http (server.cpp, listener.cpp, connection.cpp).
//
// Thread-safety: the fields under `mu` are guarded by it; the rest is set before
// serving starts and then only read. Lock order: mu, then a WorkerPool's own mutex.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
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

#include "core/cancel.hpp"
#include "http/response.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"

namespace kivo::http::detail {

class Connection;

// "Connection refused" -> "connection refused", as error texts read in logs.
inline std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(Runtime& r, std::string a, Handler h, ServerOptions o)
      : rt(r), addr(std::move(a)), handler(std::move(h)), opts(o), requests(CancelToken::make(r.timers())) {}

  // Connections and the listener run on strands of its I/O context; complete requests
  // run on its workers. It outlives the server.
  Runtime& rt;
  const std::string addr;
  // Not called once the server has been destroyed (requests are refused from closing
  // on, and the destructor waits for those running).
  const Handler handler;
  const ServerOptions opts;
  // Every request's token (Request::ctx): cancelled when shutdown's deadline passes or
  // the server is destroyed, so running handlers give up their long work.
  const CancelToken requests;

  std::mutex mu;
  std::condition_variable cv;             // connections closing, serving ending
  bool closing = false;                   // guarded by mu
  std::atomic<bool> closingFlag{false};   // mirrors `closing` for lock-free reads
  bool ended = false;                     // guarded by mu: the server is being destroyed; no request starts
  std::size_t running = 0;                // guarded by mu: requests handed to a worker, not yet done
  std::unordered_set<std::shared_ptr<Connection>> conns;  // guarded by mu: open connections
  std::deque<std::shared_ptr<Connection>> waiting;        // guarded by mu: accepted, waiting for a place
  bool acceptPaused = false;              // guarded by mu: too many are waiting
  std::optional<Error> acceptError;       // guarded by mu: accepting failed for good
  std::function<void()> resumeAccept;     // set by the listener before serving
  // guarded by mu: while connections wait and none could be asked to make room, looks
  // again soon (connections become evictable with time). Reset when the server goes.
  std::unique_ptr<boost::asio::steady_timer> roomTimer;
  bool roomTimerArmed = false;            // guarded by mu

  // A new connection: it starts at once, or waits for a place at the cap (idle ones
  // are asked to make room, one for each connection waiting). Runs on the listener's strand; false when the
  // listener should stop accepting for now (resumeAccept starts it again).
  bool admit(const std::shared_ptr<Connection>& c);
  // A connection closed: its place goes to the next waiting one.
  void connectionDone(const std::shared_ptr<Connection>& c);
  // Hands a complete request to a worker; false when the server is closing (the job
  // does not run).
  bool runRequest(std::function<void()> job);

 private:
  void makeRoom();       // mu held
  void armRoomTimer();   // mu held
};

}  // namespace kivo::http::detail

// The HTTP/1.1 server of one listener.
//
// The server runs on a Runtime: connections are read asynchronously on its I/O
// threads until a request's header block is complete, so idle keep-alive clients and
// clients that send their headers slowly hold no thread. A complete request runs on
// one of the runtime's bounded set of workers, where the handler may block (SQLite,
// files) and streams the request and response bodies; when every worker is busy,
// complete requests wait in arrival order. Limits:
//   - the header block of a new connection must be complete within headerTimeout of
//     the accept (of a kept-alive one, within headerTimeout of its first byte);
//   - a request body read (or a response write) that makes no progress for
//     bodyTimeout fails, which ends the request and closes the connection;
//   - at most maxConnections are open; beyond that new ones wait, and an idle one is
//     closed to make room.
// A malformed request gets 400 and the connection is closed; an oversized header
// block gets 431. A handler may take the connection over (WebSocket, see
// ResponseWriter::hijack), blocking its worker or handing the socket to an
// asynchronous stream that holds no worker.
//
// Life: listen() binds (so a taken port is reported at once), start() starts
// accepting and returns, serve() starts and waits: it returns ErrServerClosed after
// shutdown, or the error that ended accepting; shutdown() stops accepting,
// lets requests in progress finish, closes idle keep-alive connections (and ends
// taken-over ones), and fails with ErrDeadlineExceeded when `deadline` passes first,
// cancelling every running request's token (Request::ctx) then. The destructor
// cancels those tokens, closes whatever is left and waits for the handlers still
// running, at most stopGrace: once it returns, the handler is never called again. A
// handler that ignores its token beyond that is logged and left to finish; it keeps
// the handler (and what the handler holds) alive until it returns. A server made without a
// runtime owns one and joins its threads in the destructor.
//
// Thread-safety: listen/start/serve from one thread; shutdown and port from any thread
// that is not one of the server's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "http/response.hpp"
#include "runtime/runtime.hpp"

namespace kivo::http {

inline const ErrorKind ErrServerClosed{"http: Server closed"};

struct ServerOptions {
  // Open connections; they cost a descriptor and a few KiB each, no thread.
  std::size_t maxConnections = 10000;
  std::size_t maxHeaderBytes = 64 * 1024;
  // Called once, on an I/O thread, when accepting fails for good (not after shutdown).
  std::function<void(const Error&)> onAcceptError;
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(60);
  // How long the destructor waits, after cancelling every request's token, for the
  // connections and the handlers still running to end.
  std::chrono::milliseconds stopGrace = std::chrono::seconds(5);
};

namespace detail {
struct ServerCore;
class Listener;
}  // namespace detail

class Server {
 public:
  // addr: ":24420" (all interfaces), "127.0.0.1:24430", "127.0.0.1:0" (a free port).
  // The runtime must outlive the server.
  Server(Runtime& rt, std::string addr, Handler handler, ServerOptions opts = {});
  // With a runtime of its own (default options).
  Server(std::string addr, Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens: "listen tcp <addr>: bind: address already in use".
  Status listen();
  // Starts accepting on the runtime (listening first if listen was not called).
  Status start();
  // start(), then waits until shutdown: returns ErrServerClosed after shutdown,
  // another error when accepting fails.
  Status serve();
  // Graceful stop under one deadline; see above. Safe to call more than once and
  // before serve.
  Status shutdown(CancelToken::Clock::time_point deadline);

  // The bound port (after listen), e.g. when addr asked for port 0.
  std::uint16_t port() const;
  const std::string& addr() const;

 private:
  Server(std::unique_ptr<Runtime> own, Runtime* rt, std::string addr, Handler handler, ServerOptions opts);

  std::unique_ptr<Runtime> ownRuntime_;  // set when made without a runtime
  std::shared_ptr<detail::ServerCore> core_;
  std::shared_ptr<detail::Listener> listener_;
  bool serving_ = false;                 // guarded by core_->mu
};

}  // namespace kivo::http

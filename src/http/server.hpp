// The HTTP/1.1 server of one listener.
//
// One thread per connection (synchronous Beast), at most maxConnections at once
// (beyond that new connections wait in the accept backlog). Keep-alive; request and
// response bodies are streamed. A malformed request gets 400 and the connection is
// closed; an oversized header block gets 431.
//
// Life: listen() binds (so a taken port is reported at once), serve() accepts until
// shutdown() and then returns ErrServerClosed; shutdown() stops accepting, lets
// requests in progress finish, closes idle keep-alive connections (and the sockets of
// hijacked connections), and fails with ErrDeadlineExceeded when `deadline` passes
// first. The destructor closes whatever is left; connection threads that still run
// keep the server's shared state alive until they end.
//
// Thread-safety: listen/serve from one thread; shutdown and port from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "http/response.hpp"

namespace kivo::http {

inline const ErrorKind ErrServerClosed{"http: Server closed"};

struct ServerOptions {
  std::size_t maxConnections = 512;
  std::size_t maxHeaderBytes = 64 * 1024;
};

class Server {
 public:
  // addr: ":24420" (all interfaces), "127.0.0.1:24430", "127.0.0.1:0" (a free port).
  Server(std::string addr, Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens: "listen tcp <addr>: bind: address already in use".
  Status listen();
  // Accepts until shutdown (listening first if listen was not called). Returns
  // ErrServerClosed after shutdown, another error when accepting fails.
  Status serve();
  // Graceful stop under one deadline; see above. Safe to call more than once and
  // before serve.
  Status shutdown(CancelToken::Clock::time_point deadline);

  // The bound port (after listen), e.g. when addr asked for port 0.
  std::uint16_t port() const;
  const std::string& addr() const;

  struct State;  // internal

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kivo::http

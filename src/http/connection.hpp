// One accepted connection: owns its socket, its read buffer and the loop of its
// requests.
//
// The loop: wait (asynchronously, holding no thread) for a request's header block,
// under a deadline for the whole block; hand the complete request to a worker, which
// runs the handler and streams the body and the response synchronously on the same
// socket (see Exchange); then back to waiting, or close. The socket's executor is the
// connection's strand: everything asynchronous about it runs there, one handler at a
// time, and never while a worker owns the request.
//
// Thread-safety: `phase` and the fields beside it are guarded by ServerCore::mu;
// interrupt may be called from any thread with that mutex held.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/request.hpp"
#include "http/server_core.hpp"

namespace kivo::http::detail {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase {
    Reading,   // waiting for a request's header block (idle when nothing came yet)
    Busy,      // a complete request waits for or runs on a worker
    Hijacked,  // taken over by a handler that runs on its worker
    Kept,      // taken over by an asynchronous stream; no worker
    Closed,
  };

  Connection(std::shared_ptr<ServerCore> core, boost::asio::ip::tcp::socket sock);

  // Starts the request loop (posts to the strand). core.mu may be held.
  void start();

  // Server side, core.mu held: ends the connection soon, as fits its phase. A reading
  // connection closes; a taken-over one has its socket shut down, which ends its
  // stream; a busy one is left to finish its request unless `hard` (the server is
  // being destroyed), which shuts its socket down too.
  void interrupt(bool hard);
  // core.mu held: may this one close to make room for a waiting connection, and how
  // readily: 0 for one that has sent nothing since its accept a while ago, 1 for an
  // idle keep-alive one, 2 for one that has sent no complete request for long;
  // nullopt: it keeps its place.
  std::optional<int> evictionRank(std::chrono::steady_clock::time_point now) const;

  Phase phase = Phase::Reading;                                         // guarded by core.mu
  std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now();  // guarded by core.mu
  unsigned served = 0;                                                  // guarded by core.mu
  bool evicting = false;                                                // guarded by core.mu
  bool heard = false;  // guarded by core.mu: a byte has arrived since the accept

 private:
  struct Pending {
    Request req;
    bool expectContinue = false;
    bool closeRequested = false;
  };

  void waitRequest();
  void readHeader();
  void armHeaderDeadline();
  void startHeaderRead();
  void onHeader(const boost::system::error_code& ec);
  void reply(int status, std::string_view detail);
  // A request's refusal: the status and text of the short answer before closing.
  struct Refusal {
    int status = 400;
    std::string detail;
  };

  std::optional<Pending> parseRequest(Refusal& refusal);
  void serve();      // on a worker: the request in pending_, and maybe the next ones
  bool serveOne();   // on a worker; true when the connection waits for its next request
  void handBack();   // on a worker: the connection waits for its next request on the I/O threads
  void closeIfReading();
  void close(bool linger);
  void discardThenClose();
  void discardSome();
  void finalClose();
  void keptDone();
  std::shared_ptr<void> keepOpen();

  const std::shared_ptr<ServerCore> core_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  boost::asio::steady_timer timer_;
  std::uint64_t timerGen_ = 0;
  bool deadlineArmed_ = false;
  std::string remote_;
  std::optional<Pending> pending_;
  unsigned requests_ = 0;  // answered so far; on the strand or the worker that owns the request
  bool kept_ = false;      // taken over by an asynchronous stream; on the worker
  bool closed_ = false;    // on the strand
  bool final_ = false;     // the socket is closed; on the strand
  std::string replyText_;
  std::array<char, 16 * 1024> scratch_{};
};

}  // namespace kivo::http::detail

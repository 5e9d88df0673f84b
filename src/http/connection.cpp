#include "http/connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <exception>

#include "http/exchange.hpp"
#include "core/text.hpp"
#include "http/util.hpp"
#include "logging/log.hpp"

namespace kivo::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Unread request body the server still reads after the handler returned, to keep the
// connection for the next request; beyond it the connection is closed.
constexpr std::size_t maxPostHandlerDrain = 256 * 1024;
// How long a closing connection reads and drops what the client still sends.
constexpr auto lingerTime = std::chrono::milliseconds(500);
// A connection that has sent no complete request for this long may be closed to make
// room at the connection cap.
constexpr auto evictAfter = std::chrono::seconds(10);
// A new connection that has sent nothing for this long is the first to be closed to
// make room: a client sends its request right after connecting, while a flood of
// connections that never send holds places for nothing.
constexpr auto silentAfter = std::chrono::seconds(1);
// How long a worker that has answered a request waits for the next one on the same
// connection before handing the connection back to the I/O threads.
constexpr auto nextRequestWait = std::chrono::milliseconds(10);

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

bool quietEnd(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_connected || ec == asio::error::shut_down || ec == asio::error::broken_pipe;
}

// Whether the Transfer-Encoding fields name exactly one coding, chunked. The server
// undoes no other coding (gzip, deflate): a body passed on still encoded would be
// stored as something other than what the client sent.
bool onlyChunked(const Request& req) {
  int codings = 0;
  for (const auto& value : req.headers.values("Transfer-Encoding")) {
    std::string_view rest = value;
    while (true) {
      auto comma = rest.find(',');
      auto item = text::trimSpace(rest.substr(0, comma));
      if (!item.empty()) {
        if (!equalsFold(item, "chunked")) return false;
        ++codings;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return codings == 1;
}

// What keepOpen hands out: while it lives, the taken-over connection stays open.
struct KeepHandle {
  explicit KeepHandle(std::function<void()> done) : done_(std::move(done)) {}
  ~KeepHandle() { done_(); }
  KeepHandle(const KeepHandle&) = delete;
  KeepHandle& operator=(const KeepHandle&) = delete;

 private:
  std::function<void()> done_;
};

}  // namespace

Connection::Connection(std::shared_ptr<ServerCore> core, tcp::socket sock)
    : core_(std::move(core)), sock_(std::move(sock)), timer_(sock_.get_executor()) {}

void Connection::start() {
  asio::post(sock_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->sock_.set_option(tcp::no_delay(true), ec);
    if (auto ep = self->sock_.remote_endpoint(ec); !ec) self->remote_ = endpointText(ep);
    // Workers wait for the socket with a deadline themselves (TimedStream).
    self->sock_.non_blocking(true, ec);
    self->waitRequest();
  });
}

std::optional<int> Connection::evictionRank(SteadyClock::time_point now) const {
  if (phase != Phase::Reading || evicting) return std::nullopt;
  if (served == 0 && !heard && now - idleSince > silentAfter) return 0;
  if (served > 0) return 1;
  if (now - idleSince > evictAfter) return 2;
  return std::nullopt;
}

void Connection::interrupt(bool hard) {
  boost::system::error_code ec;
  switch (phase) {
    case Phase::Reading:
      asio::post(sock_.get_executor(), [self = shared_from_this()] { self->closeIfReading(); });
      break;
    case Phase::Kept:
      asio::post(sock_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code e;
        if (!self->final_) self->sock_.shutdown(tcp::socket::shutdown_both, e);
      });
      break;
    case Phase::Hijacked:
      // The handler blocks on the socket on its worker: shutting the connection down
      // (a plain system call on the descriptor) makes its read or write return.
      sock_.shutdown(tcp::socket::shutdown_both, ec);
      break;
    case Phase::Busy:
      if (hard) sock_.shutdown(tcp::socket::shutdown_both, ec);
      break;
    case Phase::Closed:
      break;
  }
}

void Connection::closeIfReading() {
  {
    std::lock_guard lk(core_->mu);
    if (phase != Phase::Reading) return;  // a request arrived meanwhile: it is answered first
  }
  close(false);
}

void Connection::waitRequest() {
  if (closed_) return;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(core_->opts.maxHeaderBytes));
  parser_->body_limit(boost::none);
  if (requests_ > 0 && buf_.size() == 0) {
    // An idle keep-alive connection: no deadline until the next request begins.
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (self->closed_) return;
      if (ec) return self->close(false);
      self->readHeader();
    });
    return;
  }
  if (requests_ == 0 && buf_.size() == 0) {
    // A new connection: the deadline runs from the accept, and until its first byte
    // arrives it counts as silent (see evictionRank).
    armHeaderDeadline();
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (self->closed_) return;
      if (ec) return self->close(false);
      {
        std::lock_guard lk(self->core_->mu);
        self->heard = true;
      }
      self->startHeaderRead();
    });
    return;
  }
  readHeader();
}

void Connection::readHeader() {
  armHeaderDeadline();
  startHeaderRead();
}

void Connection::armHeaderDeadline() {
  std::uint64_t gen = ++timerGen_;
  timer_.expires_after(core_->opts.headerTimeout);
  timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
    if (ec || gen != self->timerGen_ || self->closed_) return;
    self->close(false);  // the header block did not arrive in time
  });
}

void Connection::startHeaderRead() {
  bhttp::async_read_header(sock_, buf_, *parser_,
                           [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                             self->onHeader(ec);
                           });
}

void Connection::onHeader(const boost::system::error_code& ec) {
  ++timerGen_;
  timer_.cancel();
  if (closed_) return;
  if (ec) {
    if (ec == bhttp::error::header_limit) reply(431, {});
    else if (!quietEnd(ec) && ec != bhttp::error::partial_message) reply(400, {});
    else close(false);
    return;
  }

  Refusal refusal;
  auto p = parseRequest(refusal);
  if (!p) return reply(refusal.status, refusal.detail);
  {
    std::lock_guard lk(core_->mu);
    phase = Phase::Busy;
  }
  pending_.emplace(std::move(*p));
  if (!core_->runRequest([self = shared_from_this()] { self->serve(); })) close(false);
}

std::optional<Connection::Pending> Connection::parseRequest(Refusal& refusal) {
  auto& msg = parser_->get();
  Pending p;
  Request& req = p.req;
  req.method = std::string(msg.method_string());
  req.version = msg.version();
  req.remoteAddr = remote_;
  int hosts = 0;
  for (const auto& f : msg) {
    req.headers.add(f.name_string(), f.value());
    if (f.name() == bhttp::field::host) ++hosts;
  }
  req.host = req.headers.get("Host");
  if (auto cl = parser_->content_length()) req.contentLength = *cl;
  p.closeRequested = !parser_->keep_alive();

  auto refuse = [&](int status, std::string detail) -> std::optional<Pending> {
    refusal = {status, std::move(detail)};
    return std::nullopt;
  };
  if (auto st = req.setTarget(msg.target()); !st) return refuse(400, st.error().message());
  if (req.target == "*" && req.method != "OPTIONS") return refuse(400, "malformed request target");
  if ((req.version >= 11 && hosts == 0) || hosts > 1)
    return refuse(400, hosts == 0 ? "missing required Host header" : "too many Host headers");
  if (req.hasHeader("Transfer-Encoding") && (!parser_->chunked() || !onlyChunked(req)))
    return refuse(501, "unsupported transfer encoding");
  if (req.hasHeader("Expect")) {
    if (!equalsFold(req.header("Expect"), "100-continue")) return refuse(417, {});
    p.expectContinue = req.version >= 11;
  }
  return p;
}

// The short reply to a request the server could not parse, then the connection closes.
void Connection::reply(int status, std::string_view detail) {
  std::string body = std::to_string(status) + " " + std::string(statusText(status));
  if (!detail.empty()) body += ": " + std::string(detail);
  replyText_ = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
  std::uint64_t gen = ++timerGen_;
  timer_.expires_after(core_->opts.headerTimeout);
  timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
    if (ec || gen != self->timerGen_) return;
    self->close(false);
  });
  asio::async_write(sock_, asio::buffer(replyText_),
                    [self = shared_from_this()](const boost::system::error_code&, std::size_t) { self->close(false); });
}

void Connection::serve() {
  while (serveOne()) {
    // A client that keeps its connection busy sends the next request right after
    // reading the answer: look for it here for a moment, which spares two thread
    // hand-overs per request. Only a complete header block keeps the worker; anything
    // else goes back to the I/O threads, and so does the connection when other
    // requests wait for a worker.
    if (core_->rt.workers().queued() > 0) return handBack();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->opts.maxHeaderBytes));
    parser_->body_limit(boost::none);
    TimedStream quick(sock_, nextRequestWait);
    boost::system::error_code ec;
    bhttp::read_header(quick, buf_, *parser_, ec);
    // Bytes of an incomplete header block stay in buf_ for the asynchronous read.
    if (ec == asio::error::timed_out) return handBack();
    if (ec) {
      asio::post(sock_.get_executor(), [self = shared_from_this(), ec] { self->onHeader(ec); });
      return;
    }
    Refusal refusal;
    auto p = parseRequest(refusal);
    if (!p) {
      asio::post(sock_.get_executor(),
                 [self = shared_from_this(), refusal] { self->reply(refusal.status, refusal.detail); });
      return;
    }
    pending_.emplace(std::move(*p));
  }
}

void Connection::handBack() {
  {
    std::lock_guard lk(core_->mu);
    // As after any request: a connection waiting for a place gets this one.
    if (!core_->closing && core_->waiting.empty()) {
      phase = Phase::Reading;
      idleSince = SteadyClock::now();
      evicting = false;
      asio::post(sock_.get_executor(), [self = shared_from_this()] { self->waitRequest(); });
      return;
    }
  }
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->close(false); });
}

bool Connection::serveOne() {
  Pending p = std::move(*pending_);
  pending_.reset();
  Request& req = p.req;
  req.ctx = core_->requests;

  Exchange::Options o;
  o.expectContinue = p.expectContinue;
  o.closeRequested = p.closeRequested;
  o.ioTimeout = core_->opts.bodyTimeout;
  o.serverClosing = &core_->closingFlag;
  o.onHijack = [this] {
    std::lock_guard lk(core_->mu);
    phase = Phase::Hijacked;
    boost::system::error_code ec;
    if (core_->closing) sock_.shutdown(tcp::socket::shutdown_both, ec);
  };
  o.keepOpen = [this]() -> std::shared_ptr<void> {
    {
      std::lock_guard lk(core_->mu);
      phase = Phase::Kept;
      if (core_->closing) interrupt(false);
    }
    kept_ = true;
    return std::make_shared<KeepHandle>([self = shared_from_this()] { self->keptDone(); });
  };
  Exchange ex(sock_, buf_, *parser_, req, std::move(o));
  auto body = std::make_shared<ExchangeBody>(ex);
  req.setBody(body);
  bool crashed = false;
  try {
    core_->handler(ex, req);
  } catch (const std::exception& e) {
    crashed = true;
    logging::error("http: panic serving", {{"remote", remote_}, {"err", std::string(e.what())}});
  } catch (...) {
    crashed = true;
    logging::error("http: panic serving", {{"remote", remote_}, {"err", "unknown exception"}});
  }
  body->disconnect();
  auto closeSoon = [this](bool linger) {
    asio::post(sock_.get_executor(), [self = shared_from_this(), linger] { self->close(linger); });
    return false;
  };
  if (ex.hijacked() && kept_) return false;  // the stream that took the connection over closes it
  if (ex.hijacked() || crashed) return closeSoon(false);

  // The rest of the request body must be consumed before the next request can be
  // read; a client still waiting for "100 Continue" sends nothing more, so that
  // connection cannot be reused. A client that asked for "100 Continue" and got its
  // final answer without one closes too, even with no body left: botocore (the aws
  // cli, boto3) mis-parses the next response on such a connection and stalls.
  if (p.expectContinue && !ex.continueSent()) ex.setCloseAfter();
  if (!ex.bodyDone() && ex.bodyFailed()) ex.setCloseAfter();
  if (!ex.bodyDone() && !ex.closeAfter() && !ex.drain(maxPostHandlerDrain)) ex.setCloseAfter();
  auto st = ex.finish();
  // Closing a socket with unread input makes the kernel answer with a reset, which can
  // destroy the response before the client has read it: such a connection reads and
  // drops the rest of what the client sends, for a short while, first.
  bool linger = !ex.bodyDone() && !ex.bodyFailed();
  if (!st || ex.closeAfter() || p.closeRequested) return closeSoon(linger);
  ++requests_;
  std::lock_guard lk(core_->mu);
  ++served;
  // A connection waiting for a place gets this one rather than an idle keep-alive.
  if (core_->closing || !core_->waiting.empty()) return closeSoon(false);
  return true;  // still Busy: the worker looks for the next request (see serve)
}

void Connection::keptDone() {
  // Once the runtime's I/O threads are gone nothing runs concurrently with this any
  // more (the runtime is destroying what was queued on it).
  if (core_->rt.ioStopped()) return close(false);
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->close(false); });
}

void Connection::close(bool linger) {
  if (closed_) return;
  closed_ = true;
  ++timerGen_;
  timer_.cancel();
  {
    std::lock_guard lk(core_->mu);
    phase = Phase::Closed;
  }
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (linger) return discardThenClose();
  finalClose();
}

void Connection::discardThenClose() {
  std::uint64_t gen = ++timerGen_;
  timer_.expires_after(lingerTime);
  timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
    if (!ec && gen == self->timerGen_) self->finalClose();
  });
  discardSome();
}

void Connection::discardSome() {
  sock_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                            std::size_t) {
    if (self->final_) return;
    if (ec) return self->finalClose();
    self->discardSome();
  });
}

void Connection::finalClose() {
  if (final_) return;
  final_ = true;
  ++timerGen_;
  timer_.cancel();
  boost::system::error_code ec;
  sock_.close(ec);
  core_->connectionDone(shared_from_this());
}

}  // namespace kivo::http::detail

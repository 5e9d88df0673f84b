// The WebSocket side of GET /api/v1/events.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "mgmt/events.hpp"
#include "http/util.hpp"
#include "mgmt/reply.hpp"

namespace kivo::mgmt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Client messages are read and thrown away; no reason to accept large ones.
constexpr std::size_t maxClientMessage = 64 * 1024;

bool hasToken(const std::string& header, std::string_view token) {
  std::string_view rest = header;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (http::equalsFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

bool anyHeaderHasToken(const http::Request& r, std::string_view name, std::string_view token) {
  for (const auto& v : r.headers.values(name))
    if (hasToken(v, token)) return true;
  return false;
}

// Hands events from the feed's helper thread to the stream, one at a time. The
// helper posts only while the stream has not ended, so nothing is posted once the
// stream (and maybe the server's I/O context) is going away.
class Handover {
 public:
  explicit Handover(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Helper thread: blocks until the previous event has been written (so at most one
  // event waits here; the subscription queue does the dropping), then reserves the
  // slot. False once the stream has ended.
  bool reserveSlot() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !slotFull_ || ended_; });
    if (ended_) return false;
    slotFull_ = true;
    return true;
  }
  // Helper thread: runs f on the stream's strand unless the stream has ended.
  template <class F>
  void post(F&& f) {
    std::lock_guard lk(mu_);
    if (!ended_) asio::post(ex_, std::forward<F>(f));
  }
  // Stream: the slot's event has been written.
  void release() {
    std::lock_guard lk(mu_);
    slotFull_ = false;
    cv_.notify_all();
  }
  void end() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

 private:
  asio::any_io_executor ex_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool slotFull_ = false;  // guarded by mu_
  bool ended_ = false;     // guarded by mu_
};

// One upgraded connection, driven asynchronously on the connection's strand (the
// socket's executor, run by the HTTP server's I/O threads): it holds no request
// worker. Every member is touched only on that strand, except the handover, shared
// with the helper thread that waits on the feed. Pending operations hold the stream;
// when the last one has ended, the destructor ends the subscription, joins the helper
// and lets the server close the connection.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(tcp::socket& sock, std::shared_ptr<void> keep, const EventStreamTimings& t,
         std::function<EventFeed()> subscribe)
      : keep_(std::move(keep)),
        ws_(sock),
        pingTimer_(sock.get_executor()),
        readTimer_(sock.get_executor()),
        writeTimer_(sock.get_executor()),
        t_(t),
        subscribe_(std::move(subscribe)),
        handover_(std::make_shared<Handover>(sock.get_executor())) {}

  ~Stream() {
    if (feed_.cancel) feed_.cancel();
    handover_->end();
    if (helper_.joinable()) helper_.join();
  }

  // Runs the opening handshake, then the stream (on the strand).
  void open(beast::http::request<beast::http::empty_body> req) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), req = std::move(req)] { self->accept(req); });
  }

  void onEvent(std::string text) {
    if (done_) return;
    pending_ = std::move(text);
    pump();
  }

  void finish() {
    if (done_) return;
    done_ = true;
    pingTimer_.cancel();
    readTimer_.cancel();
    writeTimer_.cancel();
    handover_->end();
    if (feed_.cancel) feed_.cancel();
    closeSocket();
  }

 private:
  void accept(const beast::http::request<beast::http::empty_body>& req) {
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(beast::http::field::server, "kivo-node"); }));
    ws_.read_message_max(maxClientMessage);
    writing_ = true;
    armWriteTimer();
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      self->writing_ = false;
      ++self->writeGen_;
      self->writeTimer_.cancel();
      if (ec || self->closed_) return self->finish();
      self->start();
    });
  }

  // Subscribes, then starts reading, pinging, the pong deadline and the helper.
  void start() {
    feed_ = subscribe_();
    readDeadline_ = SteadyClock::now() + t_.pongWait;
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) readDeadline_ = SteadyClock::now() + t_.pongWait;
    });
    waitReadDeadline();
    pingTimer_.expires_after(t_.pingInterval);
    waitPing();
    read();
    helper_ = std::jthread([h = handover_, next = feed_.next, w = weak_from_this()] {
      while (true) {
        std::optional<std::string> text = next();
        if (!text) {
          h->post([w] {
            if (auto s = w.lock()) s->finish();
          });
          return;
        }
        if (!h->reserveSlot()) return;
        h->post([w, t = std::move(*text)]() mutable {
          if (auto s = w.lock()) s->onEvent(std::move(t));
        });
      }
    });
  }

  void closeSocket() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }

  void armWriteTimer() {
    std::uint64_t gen = ++writeGen_;
    writeTimer_.expires_after(t_.writeWait);
    writeTimer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->writeGen_ || !self->writing_) return;
      // The client has not taken the bytes in time: drop it.
      self->closeSocket();
      self->finish();
    });
  }

  void writeDone(beast::error_code ec, bool wasEvent) {
    writing_ = false;
    ++writeGen_;
    writeTimer_.cancel();
    if (ec) return finish();
    if (wasEvent) handover_->release();
    pump();
  }

  // Starts the next write when none is in flight: a due ping first, then the event.
  void pump() {
    if (writing_ || done_) return;
    if (pingDue_) {
      pingDue_ = false;
      writing_ = true;
      armWriteTimer();
      ws_.async_ping({}, [self = shared_from_this()](beast::error_code ec) { self->writeDone(ec, false); });
      return;
    }
    if (!pending_) return;
    out_ = std::move(*pending_);
    pending_.reset();
    writing_ = true;
    armWriteTimer();
    ws_.text(true);
    ws_.async_write(asio::buffer(out_),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->writeDone(ec, true); });
  }

  void waitPing() {
    pingTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->done_) return;
      self->pingDue_ = true;
      self->pump();
      self->pingTimer_.expires_at(self->pingTimer_.expiry() + self->t_.pingInterval);
      self->waitPing();
    });
  }

  void waitReadDeadline() {
    readTimer_.expires_at(readDeadline_);
    readTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->done_) return;
      if (SteadyClock::now() >= self->readDeadline_) return self->finish();  // no pong in time
      self->waitReadDeadline();
    });
  }

  void read() {
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      self->rbuf_.consume(self->rbuf_.size());
      self->read();
    });
  }

  // Keeps the server's connection (and so the socket ws_ uses) open; declared first so
  // that it goes last.
  std::shared_ptr<void> keep_;
  websocket::stream<tcp::socket&> ws_;
  asio::steady_timer pingTimer_, readTimer_, writeTimer_;
  const EventStreamTimings t_;
  std::function<EventFeed()> subscribe_;
  EventFeed feed_;
  beast::flat_buffer rbuf_;

  SteadyClock::time_point readDeadline_;
  std::optional<std::string> pending_;  // handed over, not yet being written
  std::string out_;                     // the message being written
  bool writing_ = false, pingDue_ = false, done_ = false, closed_ = false;
  std::uint64_t writeGen_ = 0;

  std::shared_ptr<Handover> handover_;
  std::jthread helper_;  // waits on the feed; joined by the destructor
};

}  // namespace

bool eventsOriginAllowed(const http::Request& r, std::string_view allowedOrigin) {
  if (!r.hasHeader("Origin")) return true;
  std::string origin = r.headers.get("Origin");
  if (origin == allowedOrigin) return true;
  auto scheme = origin.find("://");
  if (scheme == std::string::npos) return false;
  std::string_view hostPort = std::string_view(origin).substr(scheme + 3);
  return !hostPort.empty() && http::equalsFold(hostPort, r.host);
}

void serveEventStream(http::ResponseWriter& w, http::Request& r, std::string_view allowedOrigin,
                      const std::function<EventFeed()>& subscribe, const EventStreamTimings& timings) {
  if (r.method != "GET")
    return WriteJSONError(w, 405, "websocket: the client is not using the websocket protocol: request method is not GET");
  if (!anyHeaderHasToken(r, "Connection", "upgrade"))
    return WriteJSONError(
        w, 400, "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  if (!anyHeaderHasToken(r, "Upgrade", "websocket"))
    return WriteJSONError(
        w, 400, "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  if (r.header("Sec-WebSocket-Version") != "13") {
    w.headers().set("Sec-WebSocket-Version", "13");
    return WriteJSONError(w, 426, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (r.header("Sec-WebSocket-Key").size() != 24)
    return WriteJSONError(w, 400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or malformed");
  if (!eventsOriginAllowed(r, allowedOrigin)) return WriteJSONError(w, 403, "websocket: origin not allowed");

  auto hijacked = w.hijack();
  if (!hijacked) return WriteJSONError(w, 500, hijacked.error().message());
  http::Hijacked& h = **hijacked;
  // Bytes sent before our 101 answer would be frames we cannot hand to the
  // WebSocket layer; a conforming client waits, so such a client is dropped.
  if (!h.pending.empty()) return;

  // The stream goes on asynchronously on the server's I/O threads; this request's
  // worker is free as soon as the handler returns.
  if (!h.keepOpen) return;
  auto stream = std::make_shared<Stream>(h.socket, h.keepOpen(), timings, subscribe);
  stream->open(std::move(h.request));
}

}  // namespace kivo::mgmt

// The WebSocket side of GET /api/v1/events.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "handlers/events.hpp"
#include "handlers/socket_dup.hpp"
#include "http/util.hpp"

namespace kivo::handlers {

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

// One upgraded connection. Every member is touched only on the I/O context's
// thread, except the hand-over slot (mu_, slotFull_, finished_), shared with the
// feed thread.
class Stream {
 public:
  Stream(asio::io_context& ioc, tcp::socket sock, const EventStreamTimings& t)
      : ws_(std::move(sock)), pingTimer_(ioc), readTimer_(ioc), writeTimer_(ioc), t_(t) {}

  // Runs the opening handshake; true when the client is now connected.
  bool accept(asio::io_context& ioc, const beast::http::request<beast::http::empty_body>& req) {
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(beast::http::field::server, "kivo-node"); }));
    ws_.read_message_max(maxClientMessage);
    bool accepted = false;
    writing_ = true;
    armWriteTimer();
    ws_.async_accept(req, [this, &accepted](beast::error_code ec) {
      writing_ = false;
      ++writeGen_;
      writeTimer_.cancel();
      accepted = !ec;
    });
    ioc.run();
    ioc.restart();
    return accepted && !closed_;
  }

  // Starts reading, pinging and the pong deadline; `cancelFeed` ends the
  // subscription (called once, when the stream ends).
  void start(std::function<void()> cancelFeed) {
    cancelFeed_ = std::move(cancelFeed);
    readDeadline_ = SteadyClock::now() + t_.pongWait;
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) readDeadline_ = SteadyClock::now() + t_.pongWait;
    });
    waitReadDeadline();
    pingTimer_.expires_after(t_.pingInterval);
    waitPing();
    read();
  }

  // Feed thread: blocks until the previous event has been written (so at most one
  // event waits here; the subscription queue does the dropping), then reserves the
  // slot. False once the stream has ended.
  bool reserveSlot() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !slotFull_ || finished_; });
    if (finished_) return false;
    slotFull_ = true;
    return true;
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
    {
      std::lock_guard lk(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    if (cancelFeed_) cancelFeed_();
    closeSocket();
  }

  void endFromOutside() {
    std::lock_guard lk(mu_);
    finished_ = true;
    cv_.notify_all();
  }

 private:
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
    writeTimer_.async_wait([this, gen](beast::error_code ec) {
      if (ec || gen != writeGen_ || !writing_) return;
      // The client has not taken the bytes in time: drop it.
      closeSocket();
      finish();
    });
  }

  void writeDone(beast::error_code ec, bool wasEvent) {
    writing_ = false;
    ++writeGen_;
    writeTimer_.cancel();
    if (ec) return finish();
    if (wasEvent) {
      {
        std::lock_guard lk(mu_);
        slotFull_ = false;
      }
      cv_.notify_all();
    }
    pump();
  }

  // Starts the next write when none is in flight: a due ping first, then the event.
  void pump() {
    if (writing_ || done_) return;
    if (pingDue_) {
      pingDue_ = false;
      writing_ = true;
      armWriteTimer();
      ws_.async_ping({}, [this](beast::error_code ec) { writeDone(ec, false); });
      return;
    }
    if (!pending_) return;
    out_ = std::move(*pending_);
    pending_.reset();
    writing_ = true;
    armWriteTimer();
    ws_.text(true);
    ws_.async_write(asio::buffer(out_), [this](beast::error_code ec, std::size_t) { writeDone(ec, true); });
  }

  void waitPing() {
    pingTimer_.async_wait([this](beast::error_code ec) {
      if (ec || done_) return;
      pingDue_ = true;
      pump();
      pingTimer_.expires_at(pingTimer_.expiry() + t_.pingInterval);
      waitPing();
    });
  }

  void waitReadDeadline() {
    readTimer_.expires_at(readDeadline_);
    readTimer_.async_wait([this](beast::error_code ec) {
      if (ec || done_) return;
      if (SteadyClock::now() >= readDeadline_) return finish();  // no pong in time
      waitReadDeadline();
    });
  }

  void read() {
    ws_.async_read(rbuf_, [this](beast::error_code ec, std::size_t) {
      if (ec) return finish();
      rbuf_.consume(rbuf_.size());
      read();
    });
  }

  websocket::stream<tcp::socket> ws_;
  asio::steady_timer pingTimer_, readTimer_, writeTimer_;
  const EventStreamTimings t_;
  beast::flat_buffer rbuf_;
  std::function<void()> cancelFeed_;

  SteadyClock::time_point readDeadline_;
  std::optional<std::string> pending_;  // handed over, not yet being written
  std::string out_;                     // the message being written
  bool writing_ = false, pingDue_ = false, done_ = false, closed_ = false;
  std::uint64_t writeGen_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  bool slotFull_ = false;  // guarded by mu_
  bool finished_ = false;  // guarded by mu_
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
    return http::WriteJSONError(w, 405, "websocket: the client is not using the websocket protocol: request method is not GET");
  if (!anyHeaderHasToken(r, "Connection", "upgrade"))
    return http::WriteJSONError(
        w, 400, "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  if (!anyHeaderHasToken(r, "Upgrade", "websocket"))
    return http::WriteJSONError(
        w, 400, "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  if (r.header("Sec-WebSocket-Version") != "13") {
    w.headers().set("Sec-WebSocket-Version", "13");
    return http::WriteJSONError(w, 426, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (r.header("Sec-WebSocket-Key").size() != 24)
    return http::WriteJSONError(w, 400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or malformed");
  if (!eventsOriginAllowed(r, allowedOrigin)) return http::WriteJSONError(w, 403, "websocket: origin not allowed");

  auto hijacked = w.hijack();
  if (!hijacked) return http::WriteJSONError(w, 500, hijacked.error().message());
  http::Hijacked& h = **hijacked;
  // Bytes sent before our 101 answer would be frames we cannot hand to the
  // WebSocket layer; a conforming client waits, so such a client is dropped.
  if (!h.pending.empty()) return;

  auto fd = duplicateSocket(h.socket);
  if (!fd) return;
  boost::system::error_code ec;
  tcp::endpoint local = h.socket.local_endpoint(ec);
  asio::io_context ioc(1);
  tcp::socket sock(ioc);
  sock.assign(local.protocol(), *fd, ec);
  if (ec) {
    tcp::socket closer(ioc);  // adopt and close the descriptor through a socket of the right kind
    boost::system::error_code ignored;
    closer.assign(tcp::v4(), *fd, ignored);
    return;
  }

  Stream stream(ioc, std::move(sock), timings);
  if (!stream.accept(ioc, h.request)) return;

  EventFeed feed = subscribe();
  stream.start(feed.cancel);
  std::thread feeder([&] {
    while (true) {
      std::optional<std::string> text = feed.next();
      if (!text) {
        asio::post(ioc, [&stream] { stream.finish(); });
        return;
      }
      if (!stream.reserveSlot()) return;
      asio::post(ioc, [&stream, t = std::move(*text)]() mutable { stream.onEvent(std::move(t)); });
    }
  });
  ioc.run();
  // The stream has ended (finish ran on this thread): the subscription is cancelled,
  // so the feeder's wait returns; release its slot wait too, then join it.
  feed.cancel();
  stream.endFromOutside();
  feeder.join();
}

}  // namespace kivo::handlers

#include "http/server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <array>
#ifndef _WIN32
#include <poll.h>
#endif
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "http/util.hpp"
#include "logging/log.hpp"

namespace kivo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bytes of a response body kept back before the header block is sent: a handler that
// finishes within them gets an exact Content-Length instead of chunked framing.
constexpr std::size_t responseBufferSize = 4096;
// Unread request body the server still reads after the handler returned, to keep the
// connection for the next request; beyond it the connection is closed.
constexpr std::size_t maxPostHandlerDrain = 256 * 1024;
// Free room kept in the read buffer while a request body streams in: Beast receives at most 64 KiB at a time.
constexpr std::size_t kBodyReceive = 64 * 1024;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

const std::string& cachedDate() {
  thread_local std::string text;
  thread_local std::time_t last = 0;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (t != last) {
    last = t;
    text = httpDate(now);
  }
  return text;
}

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

void writeRaw(tcp::socket& sock, std::string_view text) {
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(text.data(), text.size()), ec);
}

// The short reply to a request the server could not parse, then the connection closes.
void replyAndClose(tcp::socket& sock, int status, std::string_view detail = {}) {
  std::string body = std::to_string(status) + " " + std::string(statusText(status));
  if (!detail.empty()) body += ": " + std::string(detail);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
  writeRaw(sock, out);
}

}  // namespace

// One accepted connection. The socket is used by the connection's thread only, except
// that shutdown() of the server may shut it down from another thread to end a blocked
// read (a plain system call on the descriptor, which the thread still owns).
struct Conn {
  enum class Phase { Idle, Active, Hijacked };

  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  Phase phase = Phase::Idle;  // guarded by State::mu
  // guarded by State::mu: when the connection began waiting for its next request
  std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now();
  unsigned served = 0;  // guarded by State::mu: requests answered
  bool shut = false;          // guarded by State::mu: the socket was shut down from outside

  void shutdownSocket() {  // caller holds State::mu
    if (shut) return;
    shut = true;
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
};

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(std::string a, Handler h, ServerOptions o) : addr(std::move(a)), handler(std::move(h)), opts(o) {}

  const std::string addr;
  const Handler handler;
  const ServerOptions opts;

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::optional<tcp::acceptor> acceptor;  // touched by the serving thread (or under mu before serving)
  std::atomic<std::uint16_t> boundPort{0};
  std::optional<Error> acceptError;  // set on the serving thread

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;        // guarded by mu
  std::atomic<bool> closingFlag{false};  // mirrors `closing` for lock-free reads
  bool serving = false;        // guarded by mu
  bool acceptPaused = false;   // guarded by mu: at the connection cap
  std::unordered_set<std::shared_ptr<Conn>> conns;  // guarded by mu: connections with a thread
  std::deque<std::shared_ptr<Conn>> waiting;          // guarded by mu: accepted, waiting for a place

  Status listen();
  void startAccept();
  void onAccept(const boost::system::error_code& ec, tcp::socket sock);
  void stopServing();  // runs on the io_context
  void connectionDone(const std::shared_ptr<Conn>& c);
  void startConn(const std::shared_ptr<Conn>& c);  // mu held
  void evictIdle();                                // mu held
  void runConn(std::shared_ptr<Conn> c);

  int acceptBackoffMs = 0;
  std::optional<asio::steady_timer> retryTimer;
};

Status Server::State::listen() {
  std::string host;
  std::string portText;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("listen tcp " + addr + ": missing port in address");
  host = addr.substr(0, colon);
  portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [p, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || p != portText.data() + portText.size() || port > 65535 || portText.empty())
    return fail("listen tcp " + addr + ": invalid port");

  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<std::uint16_t>(port));
    candidates.emplace_back(tcp::v4(), static_cast<std::uint16_t>(port));
  } else {
    auto a = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) return fail("listen tcp " + addr + ": unknown host " + host);
    candidates.emplace_back(a, static_cast<std::uint16_t>(port));
  }

  Error last("listen tcp " + addr + ": no address");
  for (const auto& ep : candidates) {
    tcp::acceptor acc(ioc);
    acc.open(ep.protocol(), ec);
    if (ec) {
      last = Error("listen tcp " + addr + ": socket: " + lowerFirst(ec.message()));
      continue;  // no IPv6 on this host: fall back to IPv4
    }
    if (ep.address().is_v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
    // Lets a restarted node bind at once despite connections in TIME_WAIT. Windows
    // would also let a second process bind a port that is in use, hiding a taken port.
    acc.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    acc.bind(ep, ec);
    if (ec && host.empty() && ep.address().is_v6() && ec != asio::error::address_in_use &&
        ec != asio::error::access_denied) {
      last = Error("listen tcp " + addr + ": bind: " + lowerFirst(ec.message()));
      continue;  // IPv6 switched off on this host: all IPv4 interfaces instead
    }
    if (ec) return fail("listen tcp " + addr + ": bind: " + lowerFirst(ec.message()));
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen tcp " + addr + ": listen: " + lowerFirst(ec.message()));
    boundPort = acc.local_endpoint(ec).port();
    acceptor.emplace(std::move(acc));
    return ok();
  }
  return fail(last);
}

void Server::State::startAccept() {
  acceptor->async_accept([self = shared_from_this()](const boost::system::error_code& ec, tcp::socket sock) {
    self->onAccept(ec, std::move(sock));
  });
}

void Server::State::onAccept(const boost::system::error_code& ec, tcp::socket sock) {
  if (ec) {
    {
      std::lock_guard lk(mu);
      if (closing || ec == asio::error::operation_aborted) return;
    }
    // Running out of descriptors or memory passes; retry with a growing pause.
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec == asio::error::connection_aborted || ec == asio::error::try_again) {
      acceptBackoffMs = acceptBackoffMs == 0 ? 5 : std::min(acceptBackoffMs * 2, 1000);
      logging::warn("http: accept error", {{"err", lowerFirst(ec.message())}, {"retry_ms", acceptBackoffMs}});
      retryTimer.emplace(ioc, std::chrono::milliseconds(acceptBackoffMs));
      retryTimer->async_wait([self = shared_from_this()](const boost::system::error_code& e) {
        if (e) return;
        std::lock_guard lk(self->mu);
        if (!self->closing) self->startAccept();
      });
      return;
    }
    acceptError = Error("accept tcp " + addr + ": " + lowerFirst(ec.message()));
    work.reset();
    boost::system::error_code ignored;
    acceptor->close(ignored);
    return;
  }
  acceptBackoffMs = 0;
  auto c = std::make_shared<Conn>(std::move(sock));
  std::lock_guard lk(mu);
  if (closing) return;  // the socket closes with c
  if (conns.size() < opts.maxConnections) {
    startConn(c);
  } else {
    // At the cap the new connection waits for a place. An idle keep-alive connection
    // gives up its place: clients expect those to close at any time, and otherwise
    // a few hundred idle clients would lock everyone else out.
    waiting.push_back(c);
    evictIdle();
  }
  if (waiting.size() >= opts.maxConnections) {
    acceptPaused = true;  // resumed by connectionDone
    return;
  }
  startAccept();
}

void Server::State::startConn(const std::shared_ptr<Conn>& c) {
  conns.insert(c);
  try {
    std::thread([self = shared_from_this(), c] { self->runConn(c); }).detach();
  } catch (const std::exception& e) {
    conns.erase(c);
    logging::warn("http: cannot start connection thread", {{"err", std::string(e.what())}});
  }
}

void Server::State::evictIdle() {
  auto now = std::chrono::steady_clock::now();
  std::shared_ptr<Conn> oldest;
  for (const auto& k : conns) {
    bool idle = k->phase == Conn::Phase::Idle && !k->shut &&
                (k->served > 0 || now - k->idleSince > std::chrono::seconds(10));
    if (idle && (!oldest || k->idleSince < oldest->idleSince)) oldest = k;
  }
  if (oldest) oldest->shutdownSocket();
}

void Server::State::stopServing() {
  boost::system::error_code ec;
  if (acceptor) acceptor->close(ec);
  if (retryTimer) retryTimer->cancel();
  work.reset();
}

void Server::State::connectionDone(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu);
  conns.erase(c);
  if (!closing && !waiting.empty() && conns.size() < opts.maxConnections) {
    auto next = std::move(waiting.front());
    waiting.pop_front();
    startConn(next);
  }
  if (acceptPaused && !closing && waiting.size() < opts.maxConnections) {
    acceptPaused = false;
    asio::post(ioc, [self = shared_from_this()] {
      std::lock_guard lk2(self->mu);
      if (!self->closing) self->startAccept();
    });
  }
  cv.notify_all();
}

namespace {

// The connection's side of one exchange: the body reader and the response writer.
class Exchange : public BodySource, public ResponseWriter {
 public:
  Exchange(tcp::socket& sock, beast::flat_buffer& buf, bhttp::request_parser<bhttp::buffer_body>& parser,
           const Request& req, bool expectContinue, bool closeRequested, const std::atomic<bool>& serverClosing,
           std::function<void()> onHijack)
      : sock_(sock),
        buf_(buf),
        parser_(parser),
        expectContinue_(expectContinue),
        closeRequested_(closeRequested),
        serverClosing_(serverClosing),
        onHijack_(std::move(onHijack)) {
    isHead_ = req.method == "HEAD";
    http10_ = req.version < 11;
  }

  // ---- BodySource
  Result<std::size_t> read(char* out, std::size_t n) override {
    if (hijacked_) return fail(ErrHijacked);
    if (readErr_) return fail(*readErr_);
    if (n == 0 || parser_.is_done()) return std::size_t{0};
    if (expectContinue_ && !sentContinue_ && !headerSent_) {
      sentContinue_ = true;
      boost::system::error_code ec;
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(sock_, asio::buffer(cont.data(), cont.size()), ec);
      if (ec) return bodyError(ec);
    }
    // Beast sizes each receive by the buffer's free capacity (at least 512 bytes, at
    // most 64 KiB); after the header that capacity is small, so make room for large
    // receives rather than a system call per 512 bytes of a multi-GiB upload.
    if (buf_.capacity() - buf_.size() < kBodyReceive) buf_.reserve(buf_.size() + kBodyReceive);
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out;
      body.size = n;
      boost::system::error_code ec;
      bhttp::read_some(sock_, buf_, parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return bodyError(ec);
      std::size_t got = n - body.size;
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  bool bodyDone() const { return parser_.is_done(); }
  bool bodyFailed() const { return readErr_.has_value(); }
  bool continueSent() const { return sentContinue_; }

  // Reads and drops what the handler left of the body, up to `limit` bytes.
  bool drain(std::size_t limit) {
    char scratch[16 * 1024];
    std::size_t total = 0;
    while (!parser_.is_done()) {
      auto got = read(scratch, sizeof scratch);
      if (!got) return false;
      total += *got;
      if (total > limit) return false;
    }
    return true;
  }

  // ---- ResponseWriter
  Headers& headers() override { return headers_; }

  void writeHeader(int code) override {
    if (hijacked_ || wroteHeader_) return;
    if (code < 100 || code > 999) code = 500;
    wroteHeader_ = true;
    status_ = code;
    sent_ = headers_;  // later changes to the map do not reach the client
    declaredLength_.reset();
    std::string cl = sent_.get("Content-Length");
    if (!cl.empty()) {
      std::uint64_t v = 0;
      auto [p, e] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (e == std::errc() && p == cl.data() + cl.size()) declaredLength_ = v;
      else sent_.del("Content-Length");
    }
  }

  Status write(std::string_view data) override {
    if (hijacked_) return fail(ErrHijacked);
    if (!wroteHeader_) writeHeader(200);
    if (writeErr_) return fail(*writeErr_);
    if (!bodyAllowedForStatus(status_)) return fail("http: request method or response status code does not allow body");
    if (declaredLength_ && written_ + data.size() > *declaredLength_) return fail(ErrContentLength);
    written_ += data.size();
    if (isHead_) return ok();
    if (!headerSent_) {
      if (pending_.size() + data.size() <= responseBufferSize) {
        pending_.append(data);
        return ok();
      }
      if (auto st = sendHeader(false); !st) return st;
    }
    return sendBody(data);
  }

  Status flush() override {
    if (hijacked_) return fail(ErrHijacked);
    if (!wroteHeader_) writeHeader(200);
    if (writeErr_) return fail(*writeErr_);
    if (!headerSent_) return sendHeader(false);
    return ok();
  }

  Result<Hijacked*> hijack() override {
    if (hijacked_) return fail(ErrHijacked);
    if (wroteHeader_ && !headerSent_) {
      if (auto st = sendHeader(false); !st) return fail(st.error());
    }
    hijacked_ = true;
    if (onHijack_) onHijack_();
    std::string rest = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    hj_.emplace(Hijacked{sock_, bhttp::request<bhttp::empty_body>(bhttp::request_header<>(parser_.get().base())),
                         std::move(rest)});
    return &*hj_;
  }

  // Completes the response after the handler returned.
  Status finish() {
    if (hijacked_) return ok();
    if (!wroteHeader_) writeHeader(200);
    if (writeErr_) return fail(*writeErr_);
    if (!headerSent_) {
      if (auto st = sendHeader(true); !st) return st;
    } else if (chunked_) {
      static constexpr std::string_view last = "0\r\n\r\n";
      if (auto st = sendRaw(last); !st) return st;
    }
    if (declaredLength_ && written_ < *declaredLength_ && !isHead_ && bodyAllowedForStatus(status_)) {
      closeAfter_ = true;  // the client waits for bytes that will never come
    }
    if (rawUntilClose_) closeAfter_ = true;
    return ok();
  }

  bool hijacked() const { return hijacked_; }
  bool closeAfter() const { return closeAfter_; }
  void setCloseAfter() { closeAfter_ = true; }
  bool headerSent() const { return headerSent_; }
  int status() const { return status_; }

 private:
  std::unexpected<Error> bodyError(const boost::system::error_code& ec) {
    std::string what;
    if (ec == bhttp::error::partial_message || ec == asio::error::eof) what = "unexpected EOF";
    else if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension) what = "malformed chunked encoding";
    else what = lowerFirst(ec.message());
    readErr_ = Error("http: read request body: " + what);
    closeAfter_ = true;
    return fail(*readErr_);
  }

  Status sendRaw(std::string_view text) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(text.data(), text.size()), ec);
    if (ec) return writeFailed(ec);
    return ok();
  }

  std::unexpected<Error> writeFailed(const boost::system::error_code& ec) {
    writeErr_ = Error("http: write response: " + lowerFirst(ec.message()));
    closeAfter_ = true;
    return fail(*writeErr_);
  }

  // Sends the header block (and the kept-back body). `final`: the handler has returned,
  // so the kept-back bytes are the whole body.
  Status sendHeader(bool final) {
    headerSent_ = true;
    bool bodyOk = bodyAllowedForStatus(status_);
    sent_.del("Transfer-Encoding");
    if (equalsFold(sent_.get("Connection"), "close") || serverClosing_.load()) closeAfter_ = true;
    if (!bodyOk) {
      sent_.del("Content-Length");
    } else if (!declaredLength_) {
      if (final) {
        if (!isHead_ || written_ > 0) sent_.set("Content-Length", std::to_string(written_));
      } else if (!isHead_) {
        if (http10_) rawUntilClose_ = true;  // HTTP/1.0 has no chunked framing: the close ends the body
        else chunked_ = true;
      }
    }
    if (!closeRequested_ && !closeAfter_ && !rawUntilClose_) {
      if (http10_) sent_.set("Connection", "keep-alive");
    } else {
      closeAfter_ = true;
      sent_.set("Connection", "close");
    }
    std::string out;
    out.reserve(256 + pending_.size());
    out += "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    auto reason = statusText(status_);
    if (reason.empty()) out += "status code " + std::to_string(status_);
    else out += reason;
    out += "\r\n";
    for (const auto& [k, v] : sent_.entries()) {
      if (k.empty() || k.find_first_of(" \t\r\n:") != std::string::npos) continue;  // not a valid field name
      out += k;
      out += ": ";
      for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);  // no header injection
      out += "\r\n";
    }
    if (!sent_.has("Date")) {
      out += "Date: ";
      out += cachedDate();
      out += "\r\n";
    }
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    if (!pending_.empty()) {
      if (chunked_) appendChunk(out, pending_);
      else out += pending_;
      pending_.clear();
    }
    return sendRaw(out);
  }

  static void appendChunk(std::string& out, std::string_view data) {
    char hex[20];
    auto r = std::to_chars(hex, hex + sizeof hex, data.size(), 16);
    out.append(hex, r.ptr);
    out += "\r\n";
    out += data;
    out += "\r\n";
  }

  Status sendBody(std::string_view data) {
    if (data.empty()) return ok();
    boost::system::error_code ec;
    if (chunked_) {
      char hex[20];
      auto r = std::to_chars(hex, hex + sizeof hex - 2, data.size(), 16);
      *r.ptr++ = '\r';
      *r.ptr++ = '\n';
      std::array<asio::const_buffer, 3> bufs{asio::buffer(hex, static_cast<std::size_t>(r.ptr - hex)),
                                             asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)};
      asio::write(sock_, bufs, ec);
    } else {
      asio::write(sock_, asio::buffer(data.data(), data.size()), ec);
    }
    if (ec) return writeFailed(ec);
    return ok();
  }

  tcp::socket& sock_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  bool expectContinue_;
  bool closeRequested_;
  const std::atomic<bool>& serverClosing_;
  std::function<void()> onHijack_;
  bool sentContinue_ = false;
  bool isHead_ = false;
  bool http10_ = false;
  std::optional<Error> readErr_;
  std::optional<Error> writeErr_;

  Headers headers_;
  Headers sent_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool rawUntilClose_ = false;
  bool closeAfter_ = false;
  bool hijacked_ = false;
  std::optional<std::uint64_t> declaredLength_;
  std::uint64_t written_ = 0;
  std::string pending_;
  std::optional<Hijacked> hj_;
};

// A BodySource that forwards to the exchange (the Request keeps a shared_ptr; the
// exchange lives on the connection thread's stack).
class ExchangeBody : public BodySource {
 public:
  explicit ExchangeBody(Exchange& ex) : ex_(&ex) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (!ex_) return fail("http: request body read after the handler returned");
    return ex_->read(buf, n);
  }
  void detach() { ex_ = nullptr; }

 private:
  Exchange* ex_;
};

void discardInput(tcp::socket& sock, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  boost::system::error_code ec;
  sock.non_blocking(true, ec);
  if (ec) return;
  char scratch[16 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{};
    p.fd = sock.native_handle();
    p.events = POLLIN;
#ifdef _WIN32
    int r = WSAPoll(&p, 1, static_cast<int>(left.count()));
#else
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
#endif
    if (r <= 0) return;
    sock.read_some(asio::buffer(scratch), ec);
    if (ec && ec != asio::error::would_block) return;
  }
}

bool quietEnd(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_connected || ec == asio::error::shut_down || ec == asio::error::broken_pipe;
}

}  // namespace

void Server::State::runConn(std::shared_ptr<Conn> c) {
  tcp::socket& sock = c->sock;
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  std::string remote;
  if (auto ep = sock.remote_endpoint(ec); !ec) remote = endpointText(ep);

  beast::flat_buffer buf;
  bool unreadInput = false;  // the client may still be sending a body we did not read
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
    parser.body_limit(boost::none);

    ec = {};
    bhttp::read_header(sock, buf, parser, ec);
    {
      std::lock_guard lk(mu);
      if (c->shut) break;  // shut down from outside while waiting: drop the connection
      if (!ec) c->phase = Conn::Phase::Active;
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) replyAndClose(sock, 431);
      else if (!quietEnd(ec) && ec != bhttp::error::partial_message) replyAndClose(sock, 400);
      break;
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.version = msg.version();
    req.remoteAddr = remote;
    int hosts = 0;
    for (const auto& f : msg) {
      req.headers.add(f.name_string(), f.value());
      if (f.name() == bhttp::field::host) ++hosts;
    }
    req.host = req.headers.get("Host");
    if (auto cl = parser.content_length()) req.contentLength = *cl;
    bool closeRequested = !parser.keep_alive();

    if (auto st = req.setTarget(msg.target()); !st) {
      replyAndClose(sock, 400, st.error().message());
      break;
    }
    if (req.target == "*" && req.method != "OPTIONS") {
      replyAndClose(sock, 400, "malformed request target");
      break;
    }
    if ((req.version >= 11 && hosts == 0) || hosts > 1) {
      replyAndClose(sock, 400, hosts == 0 ? "missing required Host header" : "too many Host headers");
      break;
    }
    if (req.hasHeader("Transfer-Encoding") && !parser.chunked()) {
      replyAndClose(sock, 501, "unsupported transfer encoding");
      break;
    }
    bool expectContinue = false;
    if (req.hasHeader("Expect")) {
      if (!equalsFold(req.header("Expect"), "100-continue")) {
        replyAndClose(sock, 417);
        break;
      }
      expectContinue = req.version >= 11;
    }

    Exchange ex(sock, buf, parser, req, expectContinue, closeRequested, closingFlag, [this, &c] {
      std::lock_guard lk(mu);
      c->phase = Conn::Phase::Hijacked;
      if (closing) c->shutdownSocket();
    });
    auto body = std::make_shared<ExchangeBody>(ex);
    req.setBody(body);
    bool crashed = false;
    try {
      handler(ex, req);
    } catch (const std::exception& e) {
      crashed = true;
      logging::error("http: panic serving", {{"remote", remote}, {"err", std::string(e.what())}});
    } catch (...) {
      crashed = true;
      logging::error("http: panic serving", {{"remote", remote}, {"err", "unknown exception"}});
    }
    body->detach();
    if (ex.hijacked()) break;
    if (crashed) break;

    // The rest of the request body must be consumed before the next request can be
    // read; a client still waiting for "100 Continue" sends nothing more, so that
    // connection cannot be reused. A client that asked for "100 Continue" and got its
    // final answer without one closes too, even with no body left: botocore (the aws
    // cli, boto3) mis-parses the next response on such a connection and stalls.
    if (expectContinue && !ex.continueSent()) ex.setCloseAfter();
    if (!ex.bodyDone() && ex.bodyFailed()) ex.setCloseAfter();
    if (!ex.bodyDone() && !ex.closeAfter() && !ex.drain(maxPostHandlerDrain)) ex.setCloseAfter();
    auto st = ex.finish();
    unreadInput = !ex.bodyDone() && !ex.bodyFailed();
    if (!st || ex.closeAfter() || closeRequested) break;
    {
      std::lock_guard lk(mu);
      ++c->served;
      // A connection waiting for a place gets this one rather than an idle keep-alive.
      if (closing || c->shut || !waiting.empty()) break;
      c->phase = Conn::Phase::Idle;
      c->idleSince = std::chrono::steady_clock::now();
    }
  }
  bool linger = false;
  {
    std::lock_guard lk(mu);
    boost::system::error_code ignored;
    if (!c->shut) {
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      linger = unreadInput;
    }
  }
  // Closing a socket with unread input makes the kernel answer with a reset, which can
  // destroy the response before the client has read it: read and drop the rest of what
  // the client sends, for a short while, first.
  if (linger) discardInput(sock, std::chrono::milliseconds(500));
  {
    std::lock_guard lk(mu);
    boost::system::error_code ignored;
    sock.close(ignored);
    c->shut = true;
  }
  connectionDone(c);
}

Server::Server(std::string addr, Handler handler, ServerOptions opts)
    : s_(std::make_shared<State>(std::move(addr), std::move(handler), opts)) {}

Server::~Server() {
  std::lock_guard lk(s_->mu);
  s_->closing = true;
  s_->closingFlag = true;
  for (const auto& c : s_->conns) c->shutdownSocket();
  s_->waiting.clear();
  if (s_->serving) {
    asio::post(s_->ioc, [st = s_] { st->stopServing(); });
  } else {
    boost::system::error_code ec;
    if (s_->acceptor) s_->acceptor->close(ec);
  }
}

Status Server::listen() {
  std::lock_guard lk(s_->mu);
  if (s_->closing) return fail(ErrServerClosed);
  if (s_->acceptor) return ok();
  return s_->listen();
}

Status Server::serve() {
  auto st = s_;  // keeps the state alive while serving
  {
    std::lock_guard lk(st->mu);
    if (st->closing) return fail(ErrServerClosed);
    if (st->serving) return fail("http: server already serving");
    if (!st->acceptor) {
      if (auto r = st->listen(); !r) return r;
    }
    st->serving = true;
    st->startAccept();
  }
  for (;;) {
    try {
      st->ioc.run();
      break;
    } catch (const std::exception& e) {
      logging::error("http: serve loop", {{"err", std::string(e.what())}});
    }
  }
  std::lock_guard lk(st->mu);
  st->serving = false;
  if (st->closing) return fail(ErrServerClosed);
  if (st->acceptError) return fail(*st->acceptError);
  return fail(ErrServerClosed);
}

Status Server::shutdown(CancelToken::Clock::time_point deadline) {
  std::unique_lock lk(s_->mu);
  if (!s_->closing) {
    s_->closing = true;
    s_->closingFlag = true;
    if (s_->serving) {
      asio::post(s_->ioc, [st = s_] { st->stopServing(); });
    } else {
      boost::system::error_code ec;
      if (s_->acceptor) s_->acceptor->close(ec);
    }
  }
  // Idle keep-alive connections close now; busy ones close after their response;
  // taken-over connections (WebSocket streams) are ended so their handlers return.
  for (const auto& c : s_->conns) {
    if (c->phase != Conn::Phase::Active) c->shutdownSocket();
  }
  s_->waiting.clear();  // never started: their sockets close
  if (!s_->cv.wait_until(lk, deadline, [&] { return s_->conns.empty(); }))
    return fail(ErrDeadlineExceeded);
  return ok();
}

std::uint16_t Server::port() const { return s_->boundPort.load(); }
const std::string& Server::addr() const { return s_->addr; }

}  // namespace kivo::http

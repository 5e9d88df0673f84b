/*
 * Runs one request's exchange on a worker: pulls the request body through the parser and turns
 * handler writes into a framed HTTP response. A response passes through writeHeader, which freezes
 * status and headers, then write, which holds back small bodies until sendHeader settles the
 * framing, then finish, which ends the body. Socket traffic goes through TimedStream, whose wait
 * polls for readiness under a deadline. Read and write errors are remembered and repeated to later
 * calls, and they set closeAfter_, since the byte stream can no longer be trusted to line up with
 * the next request. After hijack, these methods leave the socket to the taker.
 */
#include "http/exchange.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <array>
#include <charconv>
#include <ctime>
#ifndef _WIN32
#include <poll.h>
#endif
#include <cerrno>

#include "http/server_core.hpp"
#include "http/util.hpp"

namespace kivo::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bytes of a response body kept back before the header block is sent: a handler that
// finishes within them gets an exact Content-Length instead of chunked framing.
constexpr std::size_t responseBufferSize = 4096;
// Free room kept in the read buffer while a request body streams in: Beast receives at most 64 KiB at a time.
constexpr std::size_t kBodyReceive = 64 * 1024;

// Formats the date at most once per second on a given thread. Being thread_local, it needs no
// lock, and the returned reference changes with the next call on the same thread.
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

// Appends one chunk: size in hex, CRLF, data, CRLF. 26 bytes give "1a", then the data. Empty data
// would produce "0" and two CRLFs, which ends a chunked body, so the caller checks first.
void appendChunk(std::string& out, std::string_view data) {
  char hex[20];
  auto r = std::to_chars(hex, hex + sizeof hex, data.size(), 16);
  out.append(hex, r.ptr);
  out += "\r\n";
  out += data;
  out += "\r\n";
}

}  // namespace

bool TimedStream::wait(bool read, boost::system::error_code& ec) {
  // The deadline is fixed once per wait, so a poll interrupted by a signal resumes with the time
  // left rather than a full timeout. A later wait starts afresh, which makes this a limit on
  // stalls, not on the whole transfer.
  auto until = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ec = asio::error::timed_out;
      return false;
    }
#ifdef _WIN32
    WSAPOLLFD p{};
    p.fd = s_.native_handle();
    p.events = read ? POLLRDNORM : POLLWRNORM;
    int r = ::WSAPoll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      ec = boost::system::error_code(::WSAGetLastError(), asio::error::get_system_category());
      return false;
    }
#else
    pollfd p{};
    p.fd = s_.native_handle();
    p.events = read ? POLLIN : POLLOUT;
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      ec = boost::system::error_code(errno, asio::error::get_system_category());
      return false;
    }
#endif
    if (r > 0) return true;  // ready, or an error the next call reports
  }
}

Exchange::Exchange(tcp::socket& sock, beast::flat_buffer& buf, bhttp::request_parser<bhttp::buffer_body>& parser,
                   const Request& req, Options opts)
    : sock_(sock), stream_(sock, opts.ioTimeout), buf_(buf), parser_(parser), opts_(std::move(opts)) {
  isHead_ = req.method == "HEAD";
  // Versions are major times ten plus minor: 10 is HTTP/1.0, 11 is HTTP/1.1.
  http10_ = req.version < 11;
}

Result<std::size_t> Exchange::read(char* out, std::size_t n) {
  if (hijacked_) return fail(ErrHijacked);
  if (readErr_) return fail(*readErr_);
  // Zero means the body has ended, but also that the caller asked for zero bytes.
  if (n == 0 || parser_.is_done()) return std::size_t{0};
  // The interim answer goes out at most once, on the first real read, and not after the final
  // header block, where it would land inside the response.
  if (opts_.expectContinue && !sentContinue_ && !headerSent_) {
    sentContinue_ = true;
    boost::system::error_code ec;
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::write(stream_, asio::buffer(cont.data(), cont.size()), ec);
    if (ec) return bodyError(ec);
  }
  // Beast sizes each receive by the buffer's free capacity (at least 512 bytes, at
  // most 64 KiB); after the header that capacity is small, so make room for large
  // receives rather than a system call per 512 bytes of a multi-GiB upload.
  if (buf_.capacity() - buf_.size() < kBodyReceive) buf_.reserve(buf_.size() + kBodyReceive);
  // One pass may consume just chunk framing and yield no body bytes. Returning 0 then would look
  // like the end of the body, so it reads on. need_buffer means that `out` is full, not a failure;
  // the parser lowers body.size as it fills, so with n = 100 and 30 left, got is 70.
  for (;;) {
    auto& body = parser_.get().body();
    body.data = out;
    body.size = n;
    boost::system::error_code ec;
    bhttp::read_some(stream_, buf_, parser_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return bodyError(ec);
    std::size_t got = n - body.size;
    if (got > 0 || parser_.is_done()) return got;
  }
}

bool Exchange::drain(std::size_t limit) {
  char scratch[16 * 1024];
  std::size_t total = 0;
  while (!parser_.is_done()) {
    auto got = read(scratch, sizeof scratch);
    if (!got) return false;
    total += *got;
    // Checked after the read, so up to one scratch buffer beyond the limit may already have been
    // consumed.
    if (total > limit) return false;
  }
  return true;
}

void Exchange::writeHeader(int code) {
  // The first call wins; later ones are ignored without an error.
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
    // The whole value must be a number: "12" is kept as 12, while "12a" or "-1" is dropped and
    // sendHeader picks the framing instead.
    if (e == std::errc() && p == cl.data() + cl.size()) declaredLength_ = v;
    else sent_.del("Content-Length");
  }
}

Status Exchange::write(std::string_view data) {
  if (hijacked_) return fail(ErrHijacked);
  if (!wroteHeader_) writeHeader(200);
  if (writeErr_) return fail(*writeErr_);
  if (!bodyAllowedForStatus(status_)) return fail("http: request method or response status code does not allow body");
  // A write that would overrun is refused whole: with 10 declared and 8 written, 3 more bytes fail
  // and the count stays 8.
  if (declaredLength_ && written_ + data.size() > *declaredLength_) return fail(ErrContentLength);
  written_ += data.size();
  // HEAD bytes are counted but not sent, so finish can still report the length a GET would have
  // had.
  if (isHead_) return ok();
  if (!headerSent_) {
    // With 4000 bytes held, 96 more still fit; 97 more send the header with the 4000, then the 97
    // separately.
    if (pending_.size() + data.size() <= responseBufferSize) {
      pending_.append(data);
      return ok();
    }
    if (auto st = sendHeader(false); !st) return st;
  }
  return sendBody(data);
}

Status Exchange::flush() {
  if (hijacked_) return fail(ErrHijacked);
  if (!wroteHeader_) writeHeader(200);
  if (writeErr_) return fail(*writeErr_);
  if (!headerSent_) return sendHeader(false);
  return ok();
}

Result<Hijacked*> Exchange::hijack() {
  if (hijacked_) return fail(ErrHijacked);
  // A header the handler has already set must reach the client before the taker's own bytes.
  if (wroteHeader_ && !headerSent_) {
    if (auto st = sendHeader(false); !st) return fail(st.error());
  }
  hijacked_ = true;
  if (opts_.onHijack) opts_.onHijack();
  // The taker reads and writes the socket as it likes: blocking, as sockets are by default.
  boost::system::error_code ec;
  sock_.non_blocking(false, ec);
  // Bytes received past what the parser consumed are no longer in the socket, so they are handed
  // over here or lost.
  std::string rest = beast::buffers_to_string(buf_.data());
  buf_.consume(buf_.size());
  // The result lives inside this exchange, so the returned pointer dies with it.
  hj_.emplace(Hijacked{sock_, bhttp::request<bhttp::empty_body>(bhttp::request_header<>(parser_.get().base())),
                       std::move(rest), opts_.keepOpen});
  return &*hj_;
}

Status Exchange::finish() {
  if (hijacked_) return ok();
  if (!wroteHeader_) writeHeader(200);
  if (writeErr_) return fail(*writeErr_);
  if (!headerSent_) {
    if (auto st = sendHeader(true); !st) return st;
  } else if (chunked_) {
    static constexpr std::string_view last = "0\r\n\r\n";
    if (auto st = sendRaw(last); !st) return st;
  }
  // With 10 declared and 7 written, reusing the connection would make the client take the next
  // response's first 3 bytes as this body. HEAD and bodiless statuses are exempt, as no body
  // follows them.
  if (declaredLength_ && written_ < *declaredLength_ && !isHead_ && bodyAllowedForStatus(status_)) {
    closeAfter_ = true;  // the client waits for bytes that will never come
  }
  if (rawUntilClose_) closeAfter_ = true;
  return ok();
}

std::unexpected<Error> Exchange::bodyError(const boost::system::error_code& ec) {
  std::string what;
  if (ec == bhttp::error::partial_message || ec == asio::error::eof) what = "unexpected EOF";
  else if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension) what = "malformed chunked encoding";
  else if (ec == asio::error::timed_out) what = "no progress for " + std::to_string(opts_.ioTimeout.count()) + " ms";
  else what = lowerFirst(ec.message());
  readErr_ = Error("http: read request body: " + what);
  closeAfter_ = true;
  return fail(*readErr_);
}

Status Exchange::sendRaw(std::string_view text) {
  boost::system::error_code ec;
  asio::write(stream_, asio::buffer(text.data(), text.size()), ec);
  if (ec) return writeFailed(ec);
  return ok();
}

std::unexpected<Error> Exchange::writeFailed(const boost::system::error_code& ec) {
  std::string what = ec == asio::error::timed_out
                         ? "no progress for " + std::to_string(opts_.ioTimeout.count()) + " ms"
                         : lowerFirst(ec.message());
  writeErr_ = Error("http: write response: " + what);
  closeAfter_ = true;
  return fail(*writeErr_);
}

// Sends the header block (and the kept-back body). `final`: the handler has returned,
// so the kept-back bytes are the whole body.
Status Exchange::sendHeader(bool final) {
  // Set before sending, so a failed send is not followed by a second header block.
  headerSent_ = true;
  bool bodyOk = bodyAllowedForStatus(status_);
  // Framing is decided here, so the handler's own Transfer-Encoding is discarded.
  sent_.del("Transfer-Encoding");
  if (equalsFold(sent_.get("Connection"), "close") || (opts_.serverClosing && opts_.serverClosing->load()))
    closeAfter_ = true;
  if (!bodyOk) {
    sent_.del("Content-Length");
  } else if (!declaredLength_) {
    if (final) {
      // A HEAD handler that wrote nothing gets no Content-Length, since 0 could misstate what GET
      // returns.
      if (!isHead_ || written_ > 0) sent_.set("Content-Length", std::to_string(written_));
    } else if (!isHead_) {
      if (http10_) rawUntilClose_ = true;  // HTTP/1.0 has no chunked framing: the close ends the body
      else chunked_ = true;
    }
  }
  if (!opts_.closeRequested && !closeAfter_ && !rawUntilClose_) {
    // HTTP/1.0 closes by default, so persistence has to be stated; HTTP/1.1 persists without it.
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
  // Held bytes join the header in one write, as the first chunk when chunked.
  if (!pending_.empty()) {
    if (chunked_) appendChunk(out, pending_);
    else out += pending_;
    pending_.clear();
  }
  return sendRaw(out);
}

Status Exchange::sendBody(std::string_view data) {
  // An empty chunk would end the body early.
  if (data.empty()) return ok();
  boost::system::error_code ec;
  if (chunked_) {
    char hex[20];
    // Two bytes are reserved for the CRLF added below; a 64-bit size needs at most 16 hex digits.
    // Size line, data and closing CRLF go out as one gathered write, without copying the data.
    auto r = std::to_chars(hex, hex + sizeof hex - 2, data.size(), 16);
    *r.ptr++ = '\r';
    *r.ptr++ = '\n';
    std::array<asio::const_buffer, 3> bufs{asio::buffer(hex, static_cast<std::size_t>(r.ptr - hex)),
                                           asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)};
    asio::write(stream_, bufs, ec);
  } else {
    asio::write(stream_, asio::buffer(data.data(), data.size()), ec);
  }
  if (ec) return writeFailed(ec);
  return ok();
}

}  // namespace kivo::http::detail

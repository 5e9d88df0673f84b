// The connection's side of one request, as a worker runs it: the request body reader
// and the response writer, with the response framing (Content-Length for what fits
// the kept-back buffer, chunked or close-delimited beyond it, 100 Continue on the
// first body read, HEAD, statuses without a body).
//
// All socket I/O here is blocking for the worker but bounded: a read or write that
// makes no progress for `ioTimeout` fails (the handler sees the error; the
// connection closes afterwards).
//
// Thread-safety: used by the one worker that runs the request.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace kivo::http::detail {

// The connection's socket for a worker's blocking reads and writes: each call waits at
// most `timeout` for the socket to become ready (error timed_out otherwise). The socket
// must be in non-blocking mode. Meets Asio's SyncReadStream and SyncWriteStream.
class TimedStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  TimedStream(boost::asio::ip::tcp::socket& s, std::chrono::milliseconds timeout) : s_(s), timeout_(timeout) {}
  executor_type get_executor() { return s_.get_executor(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    for (;;) {
      std::size_t n = s_.read_some(b, ec);
      if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) return n;
      if (!wait(true, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    boost::system::error_code ec;
    std::size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    for (;;) {
      std::size_t n = s_.write_some(b, ec);
      if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) return n;
      if (!wait(false, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    boost::system::error_code ec;
    std::size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Waits until the socket is readable (or writable); false with ec set on timeout.
  bool wait(bool read, boost::system::error_code& ec);

  boost::asio::ip::tcp::socket& s_;
  std::chrono::milliseconds timeout_;
};

class Exchange : public BodySource, public ResponseWriter {
 public:
  struct Options {
    bool expectContinue = false;
    bool closeRequested = false;
    std::chrono::milliseconds ioTimeout{60000};
    const std::atomic<bool>* serverClosing = nullptr;
    std::function<void()> onHijack;                  // the connection is taken over
    std::function<std::shared_ptr<void>()> keepOpen;  // see Hijacked::keepOpen
  };

  Exchange(boost::asio::ip::tcp::socket& sock, boost::beast::flat_buffer& buf,
           boost::beast::http::request_parser<boost::beast::http::buffer_body>& parser, const Request& req,
           Options opts);

  // ---- BodySource
  Result<std::size_t> read(char* out, std::size_t n) override;

  // ---- ResponseWriter
  Headers& headers() override { return headers_; }
  void writeHeader(int code) override;
  Status write(std::string_view data) override;
  Status flush() override;
  Result<Hijacked*> hijack() override;

  bool bodyDone() const { return parser_.is_done(); }
  bool bodyFailed() const { return readErr_.has_value(); }
  bool continueSent() const { return sentContinue_; }
  // Reads and drops what the handler left of the body, up to `limit` bytes.
  bool drain(std::size_t limit);
  // Completes the response after the handler returned.
  Status finish();

  bool hijacked() const { return hijacked_; }
  bool closeAfter() const { return closeAfter_; }
  void setCloseAfter() { closeAfter_ = true; }

 private:
  std::unexpected<Error> bodyError(const boost::system::error_code& ec);
  Status sendRaw(std::string_view text);
  std::unexpected<Error> writeFailed(const boost::system::error_code& ec);
  Status sendHeader(bool final);
  Status sendBody(std::string_view data);

  boost::asio::ip::tcp::socket& sock_;
  TimedStream stream_;
  boost::beast::flat_buffer& buf_;
  boost::beast::http::request_parser<boost::beast::http::buffer_body>& parser_;
  Options opts_;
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

// A BodySource that forwards to the exchange: the Request keeps a shared_ptr to it,
// while the exchange lives on the worker's stack only until the handler returns.
class ExchangeBody : public BodySource {
 public:
  explicit ExchangeBody(Exchange& ex) : ex_(&ex) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (!ex_) return fail("http: request body read after the handler returned");
    return ex_->read(buf, n);
  }
  void disconnect() { ex_ = nullptr; }

 private:
  Exchange* ex_;
};

}  // namespace kivo::http::detail

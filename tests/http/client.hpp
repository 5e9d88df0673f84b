// A small blocking HTTP client over raw sockets for the server tests: sends bytes as
// given (so tests can send broken requests) and reads responses with Beast.
//
// Every read ends within ioTimeout: a server that stops answering fails the test (the
// read throws, or reports timed_out) instead of hanging it until the ctest timeout.
// Other test clients use withTimeout for their own sockets.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <string>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kivo::http::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

inline constexpr std::chrono::seconds ioTimeout{30};

// Runs one asynchronous operation on sock for at most `limit`. `start` is given the
// completion handler (error_code, size_t). When the time runs out the socket is closed
// and the result is timed_out. The socket's io_context must have no other work.
template <typename Start>
boost::system::error_code withTimeout(tcp::socket& sock, Start&& start,
                                      std::chrono::steady_clock::duration limit = ioTimeout) {
  auto& ioc = static_cast<asio::io_context&>(sock.get_executor().context());
  boost::system::error_code result;
  bool done = false;
  start([&](boost::system::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  ioc.restart();
  ioc.run_for(limit);
  if (!done) {
    boost::system::error_code ignored;
    sock.close(ignored);
    ioc.restart();
    ioc.run();  // the aborted operation completes
    result = asio::error::timed_out;
  }
  return result;
}

// Reads to the end of the stream (or an error, or the timeout) into out; the error
// that ended it (eof for a clean close).
inline boost::system::error_code readToEnd(tcp::socket& sock, std::string& out,
                                           std::chrono::steady_clock::duration limit = ioTimeout) {
  return withTimeout(sock, [&](auto h) { asio::async_read(sock, asio::dynamic_buffer(out), h); }, limit);
}

// Writes all of data; throws on an error or the timeout.
inline void writeAll(tcp::socket& sock, std::string_view data) {
  auto ec = withTimeout(sock, [&](auto h) { asio::async_write(sock, asio::buffer(data.data(), data.size()), h); });
  if (ec) throw boost::system::system_error(ec);
}

struct Response {
  int status = 0;
  bhttp::response<bhttp::string_body> msg;
  std::string header(std::string_view name) const {
    auto it = msg.find(name);
    return it == msg.end() ? std::string() : std::string(it->value());
  }
  bool has(std::string_view name) const { return msg.find(name) != msg.end(); }
  const std::string& body() const { return msg.body(); }
};

class Client {
 public:
  explicit Client(std::uint16_t port) : sock_(ioc_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    sock_.set_option(tcp::no_delay(true));
  }

  // Writes go to the descriptor itself, never through the socket object: a test may
  // write from one thread while another reads, and the socket object is not safe to
  // share between threads. Each wait for buffer space is bounded too.
  void send(std::string_view raw) {
    if (auto ec = trySend(raw)) throw boost::system::system_error(ec);
  }
  boost::system::error_code trySend(std::string_view raw) {
    const int fd = sock_.native_handle();
    while (!raw.empty()) {
      ssize_t n = ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n > 0) {
        raw.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(ioTimeout).count())) <= 0)
          return asio::error::timed_out;
        continue;
      }
      return boost::system::error_code(errno, boost::system::system_category());
    }
    return {};
  }

  // Reads one response; `head` for responses to HEAD requests (no body follows).
  Response read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.skip(head);
    p.body_limit(boost::none);
    auto ec = withTimeout(sock_, [&](auto h) { bhttp::async_read(sock_, buf_, p, h); });
    if (ec) throw boost::system::system_error(ec);
    Response r;
    r.msg = p.release();
    r.status = r.msg.result_int();
    return r;
  }

  // Sends a simple request and reads the answer.
  Response request(std::string_view method, std::string_view target, std::string_view extraHeaders = "",
                   std::string_view body = "") {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    raw += extraHeaders;
    if (!body.empty() || method == "PUT" || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n";
    raw += body;
    send(raw);
    return read(method == "HEAD");
  }

  // Everything until the server closes the connection (raw bytes, including what the
  // Beast buffer already holds).
  std::string readUntilClose() {
    std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    (void)readToEnd(sock_, out);
    return out;
  }

  // True when the server has closed the connection (a read gives EOF or reset).
  bool closedByServer() {
    if (buf_.size() > 0) return false;
    char c;
    auto ec = withTimeout(sock_, [&](auto h) { sock_.async_read_some(asio::buffer(&c, 1), h); });
    return ec && ec != asio::error::timed_out;
  }

  tcp::socket& socket() { return sock_; }
  void close() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  asio::io_context ioc_;
  tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

}  // namespace kivo::http::test

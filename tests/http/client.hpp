// A small blocking HTTP client over raw sockets for the server tests: sends bytes as
// given (so tests can send broken requests) and reads responses with Beast.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <string>

namespace kivo::http::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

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

  void send(std::string_view raw) { asio::write(sock_, asio::buffer(raw.data(), raw.size())); }
  boost::system::error_code trySend(std::string_view raw) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(raw.data(), raw.size()), ec);
    return ec;
  }

  // Reads one response; `head` for responses to HEAD requests (no body follows).
  Response read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.skip(head);
    p.body_limit(boost::none);
    bhttp::read(sock_, buf_, p);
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
    char tmp[4096];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = sock_.read_some(asio::buffer(tmp), ec);
      out.append(tmp, n);
      if (ec) break;
    }
    return out;
  }

  // True when the server has closed the connection (a read gives EOF or reset).
  bool closedByServer() {
    if (buf_.size() > 0) return false;
    char c;
    boost::system::error_code ec;
    sock_.read_some(asio::buffer(&c, 1), ec);
    return static_cast<bool>(ec);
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

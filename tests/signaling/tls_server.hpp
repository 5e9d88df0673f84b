// A WebSocket-over-TLS server on 127.0.0.1 with a given certificate, for checking that
// the Hub verifies the server it talks to.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kivo::testing {

// One thread runs ioc_ and with it the accepting, handshakes and reads. upgraded_ rises only after
// both the TLS handshake and the WebSocket upgrade succeed, so a client that rejects the
// certificate during the handshake is not counted.
class TLSServer {
 public:
  TLSServer(const std::string& certFile, const std::string& keyFile) {
    namespace net = boost::asio;
    ctx_.use_certificate_chain_file(certFile);
    ctx_.use_private_key_file(keyFile, net::ssl::context::pem);
    // Port 0 lets the system choose a free one, read back below for url().
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, because run() returns at once when it has no work.
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TLSServer() {
    ioc_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int upgraded() const { return upgraded_; }

 private:
  using WS = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;
  // Each pending handler holds a shared_ptr to the connection. On an error the handler returns
  // without starting another operation, so the last reference goes and the socket closes.
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(TLSServer* s, boost::asio::ip::tcp::socket sock) : srv(s), ws(std::move(sock), s->ctx_) {}
    TLSServer* srv;
    WS ws;
    boost::beast::flat_buffer buf;
    void start() {
      ws.next_layer().async_handshake(boost::asio::ssl::stream_base::server, [self = shared_from_this()](boost::beast::error_code ec) {
        if (ec) return;
        self->ws.async_accept([self](boost::beast::error_code ec) {
          if (ec) return;
          ++self->srv->upgraded_;
          self->read();
        });
      });
    }
    void read() {
      ws.async_read(buf, [self = shared_from_this()](boost::beast::error_code ec, size_t) {
        if (ec) return;
        // Received messages are discarded; otherwise the buffer would grow with each one.
        self->buf.consume(self->buf.size());
        self->read();
      });
    }
  };
  void accept() {
    acceptor_.async_accept([this](boost::beast::error_code ec, boost::asio::ip::tcp::socket sock) {
      if (ec) return;
      std::make_shared<Conn>(this, std::move(sock))->start();
      // An accept serves one client, so the next must be requested here.
      accept();
    });
  }

  // Declared before acceptor_, which uses it, and so destroyed after it.
  boost::asio::io_context ioc_;
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::atomic<int> upgraded_{0};
  std::thread thread_;
};

}  // namespace kivo::testing

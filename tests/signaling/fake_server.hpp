// A scripted WebSocket server on 127.0.0.1 for testing how the Hub copes with a
// misbehaving upstream: silence, pings, garbage, oversized messages.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace kivo::testing {

// One background thread runs all the network work, while the test thread reads the counters and
// the recorded pings and pongs. Each accepted socket becomes a Conn that lives as long as one of
// its pending operations holds a shared pointer to it.
class FakeServer {
 public:
  // All modes keep reading what the client sends. Silent sends no messages or pings of its own,
  // Ping sends a numbered ping after each interval, and Script sends its lines in order and then
  // falls quiet.
  enum class Mode { Silent, Ping, Script };

  FakeServer(Mode mode, std::vector<std::string> script = {}, std::chrono::milliseconds pingEvery = std::chrono::milliseconds(100))
      : mode_(mode), script_(std::move(script)), pingEvery_(pingEvery) {
    namespace net = boost::asio;
    // Port 0 lets the system choose a free port, which is read back once the socket is bound.
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The first accept is queued before the thread starts, since run() returns at once when it has
    // no work.
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FakeServer() {
    // The loop must stop before the join, because the pending accept would keep run() going for
    // ever.
    ioc_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  std::vector<std::string> pings() {
    std::lock_guard lk(mu_);
    return pings_;
  }
  std::vector<std::string> pongs() {
    std::lock_guard lk(mu_);
    return pongs_;
  }

 private:
  using WS = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(FakeServer* s, boost::asio::ip::tcp::socket sock) : srv(s), ws(std::move(sock)), timer(ws.get_executor()) {}
    FakeServer* srv;
    WS ws;
    boost::asio::steady_timer timer;
    boost::beast::flat_buffer buf;
    // Each connection has its own place in the script, so a client that redials gets it again from
    // the first line.
    size_t next = 0;
    int pingNo = 0;

    void start() {
      ws.async_accept([self = shared_from_this()](boost::beast::error_code ec) {
        if (ec) return;
        ++self->srv->accepted_;
        // The stream keeps this callback: a raw pointer, so the connection does not own itself.
        FakeServer* srv = self->srv;
        self->ws.control_callback([srv](boost::beast::websocket::frame_type kind, boost::beast::string_view data) {
          if (kind == boost::beast::websocket::frame_type::pong) {
            std::lock_guard lk(srv->mu_);
            srv->pongs_.emplace_back(data);
          }
        });
        // Beast handles control frames as part of a read, so without this loop no pong would ever
        // be recorded.
        self->read();
        if (self->srv->mode_ == Mode::Ping) self->ping();
        if (self->srv->mode_ == Mode::Script) self->writeNext();
      });
    }
    void read() {
      ws.async_read(buf, [self = shared_from_this()](boost::beast::error_code ec, size_t) {
        if (ec) return;
        self->buf.consume(self->buf.size());
        self->read();
      });
    }
    void ping() {
      timer.expires_after(srv->pingEvery_);
      timer.async_wait([self = shared_from_this()](boost::beast::error_code ec) {
        if (ec) return;
        std::string payload = "p" + std::to_string(self->pingNo++);
        {
          // The payload is recorded before it is sent, so a pong cannot be seen ahead of its ping.
          std::lock_guard lk(self->srv->mu_);
          self->srv->pings_.push_back(payload);
        }
        // The next wait starts after this ping has been written, so two pings never overlap on one
        // stream.
        self->ws.async_ping(boost::beast::websocket::ping_data(payload.c_str()), [self](boost::beast::error_code ec) {
          if (!ec) self->ping();
        });
      });
    }
    // Script lines: "close" sends a close frame; "binary:<text>" a binary message; else text.
    void writeNext() {
      if (next >= srv->script_.size()) return;
      const std::string& m = srv->script_[next++];
      auto self = shared_from_this();
      if (m == "close") {
        ws.async_close(boost::beast::websocket::close_code::normal, [self](boost::beast::error_code) {});
        return;
      }
      bool binary = m.rfind("binary:", 0) == 0;
      // The stream remembers this setting, so it is set afresh for each message.
      ws.binary(binary);
      // The write does not copy its buffer. The handler holds this pointer to keep the text alive
      // until the write is done.
      auto data = std::make_shared<std::string>(binary ? m.substr(7) : m);
      ws.async_write(boost::asio::buffer(*data), [self, data](boost::beast::error_code ec, size_t) {
        if (!ec) self->writeNext();
      });
    }
  };

  void accept() {
    acceptor_.async_accept([this](boost::beast::error_code ec, boost::asio::ip::tcp::socket sock) {
      if (ec) return;
      std::make_shared<Conn>(this, std::move(sock))->start();
      // Each accept takes one socket, so it is queued again to let a redial in.
      accept();
    });
  }

  Mode mode_;
  std::vector<std::string> script_;
  std::chrono::milliseconds pingEvery_;
  boost::asio::io_context ioc_;
  // Declared after ioc_, from which it is built, and therefore destroyed before it.
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  // Raised on the network thread and read by tests, hence atomic.
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::string> pings_, pongs_;
  std::thread thread_;
};

}  // namespace kivo::testing

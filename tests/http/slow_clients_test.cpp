// Slow and idle clients against a real server on 127.0.0.1: clients that send their
// header block slowly, bodies that stall, and WebSocket subscribers must not hold the
// workers that other clients' requests need.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "mgmt/events.hpp"
#include "s3/s3.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/testing.hpp"
#include "store/store.hpp"
#include "uievents/hub.hpp"

namespace kivo::http {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Far beyond any deadline the tests set: reaching it means the client was blocked.
constexpr auto notBlocked = 20s;

// Waits until the socket is readable; false after `within`.
bool readable(tcp::socket& s, std::chrono::milliseconds within) {
  pollfd p{};
  p.fd = s.native_handle();
  p.events = POLLIN;
  return ::poll(&p, 1, static_cast<int>(within.count())) > 0;
}

// A raw client whose reads give up after a while, so that a blocked server fails the
// test instead of hanging it.
class RawConn {
 public:
  explicit RawConn(std::uint16_t port) : sock_(ioc_) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), port});
    sock_.set_option(tcp::no_delay(true));
  }
  void send(std::string_view raw) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(raw.data(), raw.size()), ec);
  }
  struct Got {
    std::string data;
    bool closed = false;  // the server closed the connection
  };
  // Reads until the server closes the connection or `within` passes.
  Got readUntilClose(std::chrono::milliseconds within = notBlocked) {
    Got g;
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(sock_, left)) return g;
      char buf[4096];
      boost::system::error_code ec;
      std::size_t n = sock_.read_some(asio::buffer(buf), ec);
      g.data.append(buf, n);
      if (ec) {
        g.closed = true;
        return g;
      }
    }
  }
  tcp::socket& socket() { return sock_; }

 private:
  asio::io_context ioc_;
  tcp::socket sock_;
};

// One request on a fresh connection, answered and closed within `notBlocked`.
RawConn::Got get(std::uint16_t port, std::string_view path) {
  RawConn c(port);
  c.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return c.readUntilClose();
}

class Served {
 public:
  // workers: the size of the runtime's request pool.
  Served(Handler h, ServerOptions o, std::size_t workers = 128)
      : rt_({.workers = workers}), server_(rt_, "127.0.0.1:0", std::move(h), o) {
    auto st = server_.listen();
    EXPECT_TRUE(st) << st.error().message();
    thread_ = std::jthread([this] { (void)server_.serve(); });
  }
  ~Served() { stop(); }
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    auto st = server_.shutdown(CancelToken::Clock::now() + notBlocked);
    EXPECT_TRUE(st) << st.error().message();
    thread_.join();
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  Runtime rt_;
  Server server_;
  std::jthread thread_;
  bool stopped_ = false;
};

TEST(SlowClients, SlowHeaderBlocksHoldNoWorker) {
  ServerOptions o;
  std::atomic<int> calls{0};
  Served s([&](ResponseWriter& w, Request&) {
    ++calls;
    (void)w.write("ok");
  }, o, 2);
  // Far more clients than workers, each in the middle of its header block.
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawConn>(s.port()));
    slow.back()->send("GET /slow HTTP/1.1\r\nHost: x\r\nX-Pad: ");
  }
  for (int round = 0; round < 2; ++round) {
    auto g = get(s.port(), "/normal");
    ASSERT_TRUE(g.closed) << "round " << round;
    EXPECT_TRUE(g.data.starts_with("HTTP/1.1 200 OK\r\n")) << g.data;
    EXPECT_TRUE(g.data.ends_with("\r\n\r\nok")) << g.data;
    for (auto& c : slow) c->send("a");  // still coming
  }
  EXPECT_EQ(calls.load(), 2);
}

// The deadline covers the whole header block, so a client that keeps sending a byte
// now and then is closed all the same; so is one that sends nothing. A kept-alive
// connection waiting for its next request is not bound by it.
TEST(SlowClients, HeaderBlockDeadline) {
  ServerOptions o;
  o.headerTimeout = 500ms;
  std::atomic<int> calls{0};
  Served s([&](ResponseWriter& w, Request&) {
    ++calls;
    (void)w.write("ok");
  }, o);

  RawConn silent(s.port());
  RawConn trickle(s.port());
  trickle.send("GET / HTTP/1.1\r\n");
  bool trickleClosed = false;
  auto until = std::chrono::steady_clock::now() + notBlocked;
  while (!trickleClosed && std::chrono::steady_clock::now() < until) {
    trickle.send("X");
    if (readable(trickle.socket(), 100ms)) trickleClosed = trickle.readUntilClose(1s).closed;
  }
  EXPECT_TRUE(trickleClosed);
  EXPECT_TRUE(silent.readUntilClose().closed);

  RawConn kept(s.port());
  kept.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(readable(kept.socket(), notBlocked));
  std::this_thread::sleep_for(1500ms);  // three header deadlines of idleness
  kept.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto g = kept.readUntilClose();
  EXPECT_TRUE(g.closed);
  EXPECT_EQ(calls.load(), 2) << g.data;
}

TEST(SlowClients, StalledBodyFailsTheHandlersReadAndClosesTheConnection) {
  ServerOptions o;
  o.bodyTimeout = 300ms;
  std::mutex mu;
  std::string readError;
  Served s([&](ResponseWriter& w, Request& r) {
    if (r.method == "PUT") {
      auto body = r.readAll();
      std::lock_guard lk(mu);
      readError = body ? "no error" : body.error().message();
      return;
    }
    (void)w.write("ok");
  }, o, 1);
  RawConn c(s.port());
  c.send("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789");
  EXPECT_TRUE(c.readUntilClose().closed);
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(readError.starts_with("http: read request body: ")) << readError;
  }
  // The only worker is free again.
  auto g = get(s.port(), "/");
  EXPECT_TRUE(g.data.ends_with("\r\n\r\nok")) << g.data;
}

TEST(SlowClients, StalledS3PutLeavesNoTempFile) {
  fs::path dir = fs::temp_directory_path() / ("kivo-slow-put-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto opened = store::Store::Open(store::Options{dir.string(), "node-a"});
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<store::Store> st = *opened;
  s3::S3Context ctx;
  ctx.store = st.get();
  Router router;
  ASSERT_TRUE(s3::registerS3Routes(router, ctx));
  {
    auto mk = Request::make("PUT", "/b");
    ASSERT_TRUE(mk);
    BufferedResponse w;
    router.serve(w, *mk);
    ASSERT_EQ(w.status, 200) << w.body;
  }
  auto tmpFiles = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir / "tmp", ec); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) ++n;
    return n;
  };
  {
    ServerOptions o;
    o.bodyTimeout = 300ms;
    std::atomic<int> finished{0};
    Handler inner = router.handler();
    Served s([&](ResponseWriter& w, Request& r) {
      inner(w, r);
      ++finished;
    }, o);
    RawConn c(s.port());
    c.send("PUT /b/stalled HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n");
    c.send(std::string(200000, 'x'));
    EXPECT_TRUE(c.readUntilClose().closed);
    auto until = std::chrono::steady_clock::now() + notBlocked;
    while (finished.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(finished.load(), 1);
    EXPECT_EQ(tmpFiles(), 0u);
  }
  auto mk = Request::make("GET", "/b/stalled");
  ASSERT_TRUE(mk);
  BufferedResponse w;
  router.serve(w, *mk);
  EXPECT_EQ(w.status, 404);
  (void)st->Close();
  fs::remove_all(dir);
}

TEST(SlowClients, WebSocketSubscribersHoldNoWorker) {
  namespace ws = boost::beast::websocket;
  ServerOptions o;
  auto hub = uievents::Hub::New();
  mgmt::EventStreamTimings timings;
  Served s([&](ResponseWriter& w, Request& r) {
    if (r.path != "/events") {
      (void)w.write("ok");
      return;
    }
    mgmt::serveEventStream(w, r, "", [h = hub.get()] {
      auto sub = h->Subscribe();
      return mgmt::EventFeed{[q = sub.queue]() -> std::optional<std::string> {
                                   std::shared_ptr<const uievents::Message> m;
                                   for (;;) {
                                     auto got = q->pop(m, std::chrono::steady_clock::now() + 1h);
                                     if (got == uievents::Queue::Pop::Message) return m->text;
                                     if (got == uievents::Queue::Pop::Closed) return std::nullopt;
                                   }
                                 },
                                 sub.cancel};
    }, timings);
  }, o, 2);

  asio::io_context ioc;
  std::vector<std::unique_ptr<ws::stream<tcp::socket>>> subs;
  for (int i = 0; i < 8; ++i) {
    auto c = std::make_unique<ws::stream<tcp::socket>>(ioc);
    c->next_layer().connect({asio::ip::make_address("127.0.0.1"), s.port()});
    c->handshake("127.0.0.1", "/events");
    subs.push_back(std::move(c));
  }
  auto until = std::chrono::steady_clock::now() + notBlocked;
  while (hub->subscribers() < subs.size() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(hub->subscribers(), subs.size());

  // Four times as many subscribers as workers, and a plain request is still answered.
  auto g = get(s.port(), "/status");
  EXPECT_TRUE(g.data.ends_with("\r\n\r\nok")) << g.data;

  // The streams still deliver.
  uievents::Event e;
  e.Type = "device";
  hub->Publish(e);
  for (auto& c : subs) {
    ASSERT_TRUE(readable(c->next_layer(), notBlocked));
    boost::beast::flat_buffer b;
    c->read(b);
    EXPECT_EQ(boost::beast::buffers_to_string(b.data()), e.json());
  }

  // A graceful stop ends them.
  s.stop();
  for (auto& c : subs) {
    ASSERT_TRUE(readable(c->next_layer(), notBlocked));
    boost::beast::flat_buffer b;
    boost::system::error_code ec;
    c->read(b, ec);
    EXPECT_TRUE(ec);
  }
  EXPECT_EQ(hub->subscribers(), 0u);
}

}  // namespace
}  // namespace kivo::http

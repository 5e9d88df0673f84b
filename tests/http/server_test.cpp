#include "http/server.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <poll.h>
#include <mutex>
#include <thread>

#include "client.hpp"
#include "http/middleware.hpp"
#include "http/util.hpp"
#include "logging/capture.hpp"

namespace kivo::http {
namespace {

using namespace std::chrono_literals;
using test::Client;

// A one-shot flag to wait on with a timeout.
class Event {
 public:
  void set() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds t = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void start(Handler h, ServerOptions o = {}) {
    server_ = std::make_unique<Server>("127.0.0.1:0", std::move(h), o);
    auto st = server_->listen();
    ASSERT_TRUE(st) << st.error().message();
    port_ = server_->port();
    ASSERT_NE(port_, 0);
    serveThread_ = std::thread([this] { serveResult_ = server_->serve(); });
  }

  // Stops the server (before the test's locals that handlers capture go away).
  void stop() {
    if (!server_) return;
    auto st = server_->shutdown(CancelToken::Clock::now() + 20s);
    EXPECT_TRUE(st) << st.error().message();
    serveThread_.join();
    ASSERT_FALSE(serveResult_);
    EXPECT_TRUE(serveResult_.error().is(ErrServerClosed));
    server_.reset();
  }

  void TearDown() override { stop(); }

  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::thread serveThread_;
  Status serveResult_;
};

Handler echoLength() {
  return [](ResponseWriter& w, Request& r) {
    char buf[65536];
    std::uint64_t total = 0;
    for (;;) {
      auto n = r.readBody(buf, sizeof buf);
      if (!n) {
        WriteTextError(w, 400, n.error().message());
        return;
      }
      if (*n == 0) break;
      total += *n;
    }
    (void)w.write("got " + std::to_string(total));
  };
}

TEST_F(ServerTest, KeepAliveLengthsChunkedAndHead) {
  start([](ResponseWriter& w, Request& r) {
    if (r.path == "/small") {
      w.headers().set("Content-Type", "text/plain");
      (void)w.write("hello ");
      (void)w.write(r.query.get("name"));
    } else if (r.path == "/big") {
      std::string piece(1000, 'b');
      for (int i = 0; i < 100; ++i) (void)w.write(piece);
    } else if (r.path == "/declared") {
      w.headers().set("Content-Length", "10000");
      w.writeHeader(201);
      for (int i = 0; i < 10; ++i) (void)w.write(std::string(1000, 'd'));
    } else if (r.path == "/empty") {
      w.writeHeader(204);
    }
  });
  Client c(port_);
  auto a = c.request("GET", "/small?name=kivo");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body(), "hello kivo");
  EXPECT_EQ(a.header("Content-Length"), "10");
  EXPECT_FALSE(a.header("Date").empty());

  auto b = c.request("GET", "/big");  // same connection
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(b.body(), std::string(100000, 'b'));

  auto d = c.request("GET", "/declared");
  EXPECT_EQ(d.status, 201);
  EXPECT_EQ(d.header("Content-Length"), "10000");
  EXPECT_FALSE(d.has("Transfer-Encoding"));
  EXPECT_EQ(d.body().size(), 10000u);

  auto h = c.request("HEAD", "/declared");
  EXPECT_EQ(h.status, 201);
  EXPECT_EQ(h.header("Content-Length"), "10000");
  auto hs = c.request("HEAD", "/small?name=x");
  EXPECT_EQ(hs.header("Content-Length"), "7");

  auto e = c.request("GET", "/empty");
  EXPECT_EQ(e.status, 204);
  EXPECT_FALSE(e.has("Content-Length"));

  // Still the same connection after a HEAD: nothing stray was sent after its header block.
  auto again = c.request("GET", "/small?name=again");
  EXPECT_EQ(again.body(), "hello again");
  stop();
}

TEST_F(ServerTest, StreamsChunkedUploadWhileClientStillSends) {
  Event firstPiece;
  std::uint64_t total = 0, pieces = 0, largest = 0;
  std::string error;
  start([&](ResponseWriter& w, Request& r) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = r.readBody(buf.data(), buf.size());
      if (!n) {
        error = n.error().message();
        break;
      }
      if (*n == 0) break;
      if (pieces++ == 0) firstPiece.set();
      total += *n;
      largest = std::max<std::uint64_t>(largest, *n);
    }
    (void)w.write(std::to_string(total));
  });
  Client c(port_);
  c.send("PUT /b/big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk(1 << 20, 'z');
  auto sendChunk = [&] {
    char hdr[32];
    std::snprintf(hdr, sizeof hdr, "%zx\r\n", chunk.size());
    c.send(hdr);
    c.send(chunk);
    c.send("\r\n");
  };
  sendChunk();
  // The handler sees the first bytes while the body is far from complete.
  ASSERT_TRUE(firstPiece.wait());
  for (int i = 0; i < 15; ++i) sendChunk();
  c.send("0\r\n\r\n");
  auto res = c.read();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body(), std::to_string(16u << 20));
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_LE(largest, 64u * 1024);
  EXPECT_GT(pieces, 16u);
  stop();
}

TEST_F(ServerTest, ExpectContinue) {
  start([](ResponseWriter& w, Request& r) {
    if (r.path == "/reject") {
      WriteTextError(w, 403, "no");
      return;
    }
    echoLength()(w, r);
  });
  {
    Client c(port_);
    c.send("PUT /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // Nothing is sent before the 100; a real client waits for it.
    char buf[25];
    ASSERT_FALSE(test::withTimeout(c.socket(), [&](auto h) { boost::asio::async_read(c.socket(), boost::asio::buffer(buf, 25), h); }));
    EXPECT_EQ(std::string(buf, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("hello");
    auto res = c.read();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body(), "got 5");
  }
  {
    // Refused without reading: no 100, and the connection closes since the body never comes.
    Client c(port_);
    c.send("PUT /reject HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n");
    auto res = c.read();
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.header("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
  }
  {
    // Answered without a 100 although there was nothing to wait for: the connection still
    // closes, since botocore mis-reads the next response on a connection where that happened.
    Client c(port_);
    c.send("PUT /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n");
    auto res = c.read();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
  }
  stop();
}

TEST_F(ServerTest, EarlyAnswerToLargeUploadReachesClient) {
  // A handler that refuses an upload without reading it: the client, still sending,
  // must get the answer rather than a reset connection.
  start([](ResponseWriter& w, Request&) { WriteTextError(w, 403, "refused"); });
  Client c(port_);
  const std::size_t size = 8 << 20;
  auto sender = std::async(std::launch::async, [&] {
    return c.trySend("PUT /b/k HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                     std::string(size, 'u'));
  });
  auto res = c.read();
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body(), "refused\n");
  EXPECT_EQ(res.header("Connection"), "close");
  ASSERT_EQ(sender.wait_for(20s), std::future_status::ready);
  sender.get();  // succeeded or failed with a reset after the answer: either is fine
  stop();
}

TEST_F(ServerTest, BrokenChunkedEncodingReachesHandlerAsError) {
  std::promise<std::string> seen;
  start([&](ResponseWriter& w, Request& r) {
    char buf[1024];
    std::string err;
    for (;;) {
      auto n = r.readBody(buf, sizeof buf);
      if (!n) {
        err = n.error().message();
        break;
      }
      if (*n == 0) break;
    }
    seen.set_value(err);
    WriteTextError(w, 400, "bad body");
  });
  Client c(port_);
  c.send("PUT /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz-not-hex\r\n\r\n");
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "http: read request body: malformed chunked encoding");
  auto res = c.read();
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(c.closedByServer());
  stop();
}

TEST_F(ServerTest, ClientVanishingMidBodyIsAnErrorAndServerGoesOn) {
  std::promise<std::string> seen;
  std::atomic<int> calls{0};
  start([&](ResponseWriter& w, Request& r) {
    if (calls++ > 0) {
      (void)w.write("still serving");
      return;
    }
    char buf[4096];
    std::string err;
    for (;;) {
      auto n = r.readBody(buf, sizeof buf);
      if (!n) {
        err = n.error().message();
        break;
      }
      if (*n == 0) break;
    }
    seen.set_value(err);
    // Writing to the vanished client fails quietly.
    (void)w.write(std::string(100000, 'x'));
  });
  {
    Client c(port_);
    c.send("PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n");
    c.send(std::string(1000, 'a'));
    c.close();
  }
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "http: read request body: unexpected EOF");
  Client next(port_);
  EXPECT_EQ(next.request("GET", "/").body(), "still serving");
  stop();
}

TEST_F(ServerTest, BadRequestsGetAnErrorAndClose) {
  std::atomic<int> calls{0};
  start([&](ResponseWriter& w, Request&) {
    ++calls;
    w.writeHeader(200);
  });
  struct Case {
    std::string raw;
    std::string statusLine;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},  // no Host
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      // Only chunked is undone: a body passed on still gzipped would be stored so.
      {"PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 60));
    Client cl(port_);
    (void)cl.trySend(c.raw);
    std::string got = cl.readUntilClose();
    EXPECT_TRUE(got.starts_with(c.statusLine)) << got.substr(0, 200);
  }
  EXPECT_EQ(calls, 0);
  stop();
}

TEST_F(ServerTest, GracefulShutdownWaitsForInFlightAndClosesIdle) {
  Event inHandler, release;
  start([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      inHandler.set();
      release.wait();
      (void)w.write("finished");
      return;
    }
    (void)w.write("quick");
  });
  Client idle(port_);
  EXPECT_EQ(idle.request("GET", "/q").body(), "quick");  // now idle, kept alive

  Client busy(port_);
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(inHandler.wait());

  auto shut = std::async(std::launch::async, [&] { return server_->shutdown(CancelToken::Clock::now() + 20s); });
  EXPECT_TRUE(idle.closedByServer());  // idle connection closed at once
  EXPECT_EQ(shut.wait_for(100ms), std::future_status::timeout);  // still waiting for /slow
  release.set();
  auto res = busy.read();
  EXPECT_EQ(res.body(), "finished");
  EXPECT_EQ(res.header("Connection"), "close");
  EXPECT_TRUE(busy.closedByServer());
  ASSERT_EQ(shut.wait_for(20s), std::future_status::ready);
  auto st = shut.get();
  EXPECT_TRUE(st) << st.error().message();
  serveThread_.join();
  EXPECT_TRUE(serveResult_.error().is(ErrServerClosed));
  // No longer accepting.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
  EXPECT_TRUE(ec);
  server_.reset();
}

TEST_F(ServerTest, ShutdownDeadlinePasses) {
  Event inHandler, release;
  start([&](ResponseWriter& w, Request&) {
    inHandler.set();
    release.wait();
    (void)w.write("late");
  });
  Client busy(port_);
  busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(inHandler.wait());
  auto st = server_->shutdown(CancelToken::Clock::now() + 200ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrDeadlineExceeded));
  release.set();
  EXPECT_EQ(busy.read().body(), "late");
  stop();
}

// Handlers see the deadline pass through their request's token and give up.
TEST_F(ServerTest, ShutdownDeadlineCancelsRunningRequests) {
  Event inHandler;
  start([&](ResponseWriter& w, Request& r) {
    inHandler.set();
    (void)w.write(r.ctx.waitFor(20s) ? "gave up" : "not told");
  });
  Client busy(port_);
  busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(inHandler.wait());
  auto st = server_->shutdown(CancelToken::Clock::now() + 200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(busy.read().body(), "gave up");
  stop();
}

// A handler that ignores its token does not hold the destructor beyond stopGrace; it
// finishes later with its handler (and what that holds) still in place.
TEST(Server, DestructorWaitsForStuckHandlersOnlySoLong) {
  Runtime rt;
  struct Shared {
    Event inHandler, release;
    std::atomic<bool> finished{false};
  };
  auto shared = std::make_shared<Shared>();
  ServerOptions opts;
  opts.stopGrace = 300ms;
  auto server = std::make_unique<Server>(
      rt, "127.0.0.1:0",
      [shared](ResponseWriter& w, Request&) {
        shared->inHandler.set();
        shared->release.wait(30s);
        (void)w.write("late");
        shared->finished = true;
      },
      opts);
  ASSERT_TRUE(server->start());
  Client busy(server->port());
  busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(shared->inHandler.wait());
  logging::CaptureLogs logs;
  const auto began = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_FALSE(shared->finished);
  EXPECT_TRUE(logs.waitFor("http: requests still running after shutdown", 5s));
  shared->release.set();
  rt.stop();  // joins the worker: the handler ran to its end
  EXPECT_TRUE(shared->finished);
}

TEST_F(ServerTest, HijackForWebSocketEchoLoggedOnceAtEnd) {
  logging::CaptureLogs logs;
  start(Logging([](ResponseWriter& w, Request&) {
    auto h = w.hijack();
    if (!h) {
      WriteTextError(w, 500, h.error().message());
      return;
    }
    namespace ws = boost::beast::websocket;
    ws::stream<boost::asio::ip::tcp::socket&> s((*h)->socket);
    boost::system::error_code ec;
    s.accept((*h)->request, ec);
    if (ec) return;
    for (;;) {
      boost::beast::flat_buffer b;
      s.read(b, ec);
      if (ec) return;
      s.text(true);
      s.write(b.data(), ec);
      if (ec) return;
    }
  }));
  namespace ws = boost::beast::websocket;
  boost::asio::io_context ioc;
  ws::stream<boost::asio::ip::tcp::socket> client(ioc);
  client.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port_});
  client.handshake("127.0.0.1", "/api/v1/events");
  for (std::string msg : {"one", "two"}) {
    client.write(boost::asio::buffer(msg));
    boost::beast::flat_buffer b;
    ASSERT_FALSE(test::withTimeout(client.next_layer(), [&](auto h) { client.async_read(b, h); }));
    EXPECT_EQ(boost::beast::buffers_to_string(b.data()), msg);
  }
  EXPECT_TRUE(logs.withMsg("request").empty());  // not logged while the session lasts
  client.close(ws::close_code::normal);
  ASSERT_TRUE(logs.waitFor("request", 20s));
  auto lines = logs.withMsg("request");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(logging::CaptureLogs::value(lines[0], "status"), "200");
  EXPECT_EQ(logging::CaptureLogs::value(lines[0], "path"), "/api/v1/events");
  stop();
}

TEST_F(ServerTest, ShutdownEndsHijackedStreams) {
  Event accepted;
  start([&](ResponseWriter& w, Request&) {
    auto h = w.hijack();
    ASSERT_TRUE(h);
    namespace ws = boost::beast::websocket;
    ws::stream<boost::asio::ip::tcp::socket&> s((*h)->socket);
    boost::system::error_code ec;
    s.accept((*h)->request, ec);
    accepted.set();
    boost::beast::flat_buffer b;
    s.read(b, ec);  // blocks until the server's shutdown ends the stream
  });
  namespace ws = boost::beast::websocket;
  boost::asio::io_context ioc;
  ws::stream<boost::asio::ip::tcp::socket> client(ioc);
  client.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port_});
  client.handshake("127.0.0.1", "/events");
  ASSERT_TRUE(accepted.wait());
  stop();  // returns only when the handler has returned
}

TEST_F(ServerTest, ConnectionCapQueuesNewConnectionsAndEvictsIdleOnes) {
  ServerOptions o;
  o.maxConnections = 1;
  Event inHandler, release;
  start([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      inHandler.set();
      release.wait();
    }
    (void)w.write("ok");
  }, o);
  {
    // A busy connection holds its place: the next one waits in the backlog.
    Client busy(port_);
    busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(inHandler.wait());
    auto queued = std::async(std::launch::async, [&] {
      Client c(port_);
      return c.request("GET", "/").body();
    });
    EXPECT_EQ(queued.wait_for(300ms), std::future_status::timeout);
    release.set();
    EXPECT_EQ(busy.read().body(), "ok");
    // busy is idle now; the waiting connection takes its place.
    ASSERT_EQ(queued.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(queued.get(), "ok");
    EXPECT_TRUE(busy.closedByServer());
  }
  // An idle keep-alive connection is closed to make room for a new one.
  Client idle(port_);
  EXPECT_EQ(idle.request("GET", "/").body(), "ok");
  Client fresh(port_);
  EXPECT_EQ(fresh.request("GET", "/").body(), "ok");
  EXPECT_TRUE(idle.closedByServer());
  stop();
}

// A flood of connections that never send anything fills the cap: a client that waits
// gets a place at once, taken from the connections that have been silent longest, and
// not after the header deadline. One that has begun a request keeps its place.
TEST_F(ServerTest, SilentConnectionsGiveUpTheirPlacesToWaitingClients) {
  ServerOptions o;
  o.maxConnections = 20;
  o.headerTimeout = 120s;  // far beyond the test: only eviction can make room
  start([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, o);
  std::vector<std::unique_ptr<Client>> silent;
  auto started = std::make_unique<Client>(port_);
  started->send("GET /begun HTTP/1.1\r\nHost: x\r\n");  // not complete yet
  for (int i = 0; i < 19; ++i) silent.push_back(std::make_unique<Client>(port_));
  // The first client waits until the new connections count as silent; the second
  // finds them so.
  for (int round = 0; round < 2; ++round) {
    if (round > 0) silent.push_back(std::make_unique<Client>(port_));  // the cap full again
    auto t0 = std::chrono::steady_clock::now();
    auto answered = std::async(std::launch::async, [&] {
      Client c(port_);
      return c.request("GET", "/", "Connection: close\r\n").body();
    });
    ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answered.get(), "ok");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
  // The evicted ones were closed before their places were handed on: readable (EOF) now.
  int closed = 0;
  for (auto& c : silent) {
    pollfd p{c->socket().native_handle(), POLLIN, 0};
    closed += ::poll(&p, 1, 0) > 0 ? 1 : 0;
  }
  EXPECT_EQ(closed, 2);
  started->send("\r\n");
  EXPECT_EQ(started->read().body(), "ok");
  stop();
}

TEST(Server, TakenPortIsReportedByListen) {
  Server a("127.0.0.1:0", [](ResponseWriter&, Request&) {});
  ASSERT_TRUE(a.listen());
  Server b("127.0.0.1:" + std::to_string(a.port()), [](ResponseWriter&, Request&) {});
  auto st = b.listen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp 127.0.0.1:" + std::to_string(a.port()) + ": bind: address already in use");
  auto served = b.serve();  // serve reports the same failure
  ASSERT_FALSE(served);
  EXPECT_FALSE(served.error().is(ErrServerClosed));
  EXPECT_TRUE(a.shutdown(CancelToken::Clock::now() + 1s));
}

}  // namespace
}  // namespace kivo::http

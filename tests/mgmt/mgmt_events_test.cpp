// The UI event stream with a real WebSocket client.
#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "mgmt/events.hpp"
#include "mgmt_fixture.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using kivo::testing::ManagementServer;
using namespace std::chrono_literals;

namespace {

// Waits until pred holds, polling; false after `within`.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds within = 20s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

struct WsClient {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  websocket::response_type res;

  // Connects and upgrades; false when the upgrade is refused (res holds the answer).
  bool open(const std::string& port, const std::string& origin = "", int rcvbuf = 0) {
    auto& sock = ws.next_layer();
    sock.open(tcp::v4());
    if (rcvbuf > 0) sock.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))});
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    beast::error_code ec;
    ws.handshake(res, "127.0.0.1:" + port, "/api/v1/events", ec);
    return !ec;
  }

  // The next text message, or nullopt when the connection ended.
  std::optional<std::string> next() {
    beast::flat_buffer buf;
    auto ec = kivo::http::test::withTimeout(ws.next_layer(), [&](auto h) { ws.async_read(buf, h); });
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }
};

kivo::uievents::Event objectPut(std::string key) {
  kivo::uievents::Event e;
  e.Type = "object";
  e.Action = "put";
  e.Bucket = "photos";
  e.Key = std::move(key);
  return e;
}

}  // namespace

TEST(ManagementEvents, OriginRule) {
  auto req = [](std::string origin, std::string host) {
    kivo::http::Headers h;
    if (!origin.empty()) h.set("Origin", origin);
    auto r = kivo::http::Request::make("GET", "/api/v1/events", h);
    r->host = host;
    return *r;
  };
  const std::string allowed = "http://localhost:24430";
  EXPECT_TRUE(kivo::mgmt::eventsOriginAllowed(req("", "127.0.0.1:24430"), allowed));
  EXPECT_TRUE(kivo::mgmt::eventsOriginAllowed(req(allowed, "127.0.0.1:24430"), allowed));
  EXPECT_TRUE(kivo::mgmt::eventsOriginAllowed(req("http://127.0.0.1:24430", "127.0.0.1:24430"), allowed));
  EXPECT_TRUE(kivo::mgmt::eventsOriginAllowed(req("http://LOCALHOST:24430", "localhost:24430"), allowed));
  EXPECT_FALSE(kivo::mgmt::eventsOriginAllowed(req("http://evil.example", "127.0.0.1:24430"), allowed));
  EXPECT_FALSE(kivo::mgmt::eventsOriginAllowed(req("http://localhost:3000", "127.0.0.1:24430"), allowed));
  EXPECT_FALSE(kivo::mgmt::eventsOriginAllowed(req("null", "127.0.0.1:24430"), allowed));
}

TEST(ManagementEvents, EventsArriveInOrderBeforeSetup) {
  ManagementServer s;
  s.start();
  WsClient c;
  ASSERT_TRUE(c.open(s.port(), "http://localhost:" + s.port())) << c.res.result_int();
  ASSERT_TRUE(eventually([&] { return s.hub().subscribers() == 1; }));

  kivo::uievents::Event device;
  device.Type = "device";
  s.hub().Publish(device);
  kivo::uievents::Event del = objectPut("gone.jpg");
  del.Action = "delete";
  del.Deleted = true;
  s.hub().Publish(del);
  for (int i = 0; i < 40; ++i) s.hub().Publish(objectPut("k" + std::to_string(i)));

  EXPECT_EQ(c.next(), "{\"type\":\"device\"}\n");
  EXPECT_EQ(c.next(), "{\"type\":\"object\",\"action\":\"delete\",\"bucket\":\"photos\",\"key\":\"gone.jpg\",\"deleted\":true}\n");
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(c.next(), "{\"type\":\"object\",\"action\":\"put\",\"bucket\":\"photos\",\"key\":\"k" +
                            std::to_string(i) + "\"}\n");

  // Closing the client removes its subscription.
  c.ws.close(websocket::close_code::normal);
  EXPECT_TRUE(eventually([&] { return s.hub().subscribers() == 0; }));
}

TEST(ManagementEvents, RefusedUpgradesMakeNoSubscription) {
  ManagementServer s;
  s.start();
  WsClient evil;
  EXPECT_FALSE(evil.open(s.port(), "http://evil.example"));
  EXPECT_EQ(evil.res.result_int(), 403u);

  auto plain = s.call("GET", "/api/v1/events");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.error().rfind("websocket: ", 0), 0u) << plain.body;
  EXPECT_EQ(s.hub().subscribers(), 0u);
}

TEST(ManagementEvents, SlowClientLosesEventsWithoutSlowingPublishers) {
  ManagementServer s;
  s.ctx.eventTimings.writeWait = 120s;  // keep the stalled client connected for the test
  s.start();
  WsClient slow, fast;
  ASSERT_TRUE(slow.open(s.port(), "", 4096));
  ASSERT_TRUE(fast.open(s.port()));
  ASSERT_TRUE(eventually([&] { return s.hub().subscribers() == 2; }));

  // The fast client reads everything it is sent until the end marker.
  std::vector<int> fastSeen;
  std::thread fastReader([&] {
    while (auto m = fast.next()) {
      auto key = std::string(boost::json::parse(*m).as_object().at("key").as_string());
      if (key == "end") return;
      fastSeen.push_back(std::stoi(key.substr(0, key.find('-'))));
    }
  });

  // 1 KiB events: far more than the socket buffers and the 64-event queue hold.
  const int n = 20000;
  const std::string pad(1000, 'x');
  for (int i = 0; i < n; ++i) s.hub().Publish(objectPut(std::to_string(i) + "-" + pad));
  // Every publish returned although one client reads nothing.

  std::vector<int> slowSeen;
  std::atomic<bool> slowDone{false};
  std::thread slowReader([&] {
    while (auto m = slow.next()) {
      auto key = std::string(boost::json::parse(*m).as_object().at("key").as_string());
      if (key == "end") break;
      slowSeen.push_back(std::stoi(key.substr(0, key.find('-'))));
    }
    slowDone = true;
  });
  // The end marker is dropped while a queue is still full; repeat it until both took it.
  ASSERT_TRUE(eventually(
      [&] {
        s.hub().Publish(objectPut("end"));
        return slowDone.load();
      },
      60s));
  fastReader.join();
  slowReader.join();

  ASSERT_FALSE(slowSeen.empty());
  EXPECT_LT(slowSeen.size(), static_cast<std::size_t>(n));
  EXPECT_TRUE(std::is_sorted(slowSeen.begin(), slowSeen.end()));
  EXPECT_EQ(std::adjacent_find(slowSeen.begin(), slowSeen.end()), slowSeen.end());
  EXPECT_TRUE(std::is_sorted(fastSeen.begin(), fastSeen.end()));
  EXPECT_EQ(std::adjacent_find(fastSeen.begin(), fastSeen.end()), fastSeen.end());
}

TEST(ManagementEvents, ClientThatNeverAnswersPingsIsDropped) {
  ManagementServer s;
  s.ctx.eventTimings.pingInterval = 100ms;
  s.ctx.eventTimings.pongWait = 700ms;
  s.ctx.eventTimings.writeWait = 5s;
  s.start();

  WsClient mute, live;
  ASSERT_TRUE(mute.open(s.port()));
  ASSERT_TRUE(live.open(s.port()));
  ASSERT_TRUE(eventually([&] { return s.hub().subscribers() == 2; }));

  // The live client reads, so its WebSocket layer answers every ping.
  std::atomic<int> pings{0};
  live.ws.control_callback([&](websocket::frame_type k, beast::string_view) {
    if (k == websocket::frame_type::ping) ++pings;
  });
  std::mutex mu;
  std::vector<std::string> got;
  std::thread liveReader([&] {
    while (auto m = live.next()) {
      std::lock_guard lk(mu);
      got.push_back(*m);
    }
  });

  // The mute client reads nothing and so never sends a pong: it is dropped.
  ASSERT_TRUE(eventually([&] { return s.hub().subscribers() == 1; }));
  // The live client outlasts several pong waits.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(s.hub().subscribers(), 1u);
  EXPECT_GE(pings.load(), 5);
  kivo::uievents::Event device;
  device.Type = "device";
  s.hub().Publish(device);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return !got.empty();
  }));

  // The mute client finds its connection closed once it reads.
  std::optional<std::string> m;
  do m = mute.next();
  while (m);

  // A graceful server stop ends the open stream at once.
  EXPECT_TRUE(s.shutdown(10s));
  liveReader.join();
  EXPECT_TRUE(eventually([&] { return s.hub().subscribers() == 0; }));
}

TEST(ManagementEvents, StoreChangesBecomeUIEvents) {
  ManagementServer s;
  s.st().SetChangeObserver(kivo::mgmt::uiChangeObserver(&s.st(), &s.hub()));
  auto sub = s.hub().Subscribe();
  auto nextText = [&]() -> std::string {
    std::shared_ptr<const kivo::uievents::Message> m;
    auto got = sub.queue->pop(m, std::chrono::steady_clock::now() + 10s);
    return got == kivo::uievents::Queue::Pop::Message ? m->text : "<none>";
  };
  ASSERT_TRUE(s.st().CreateBucket("b-1", "holiday"));
  EXPECT_EQ(nextText(), "{\"type\":\"bucket\",\"action\":\"put\",\"bucket\":\"holiday\"}\n");
  ASSERT_TRUE(s.st().PutVersion("b-1", "a/b.jpg", "image/jpeg", kivo::store::readerFromString("x")));
  EXPECT_EQ(nextText(), "{\"type\":\"object\",\"action\":\"put\",\"bucket\":\"holiday\",\"key\":\"a/b.jpg\"}\n");
  ASSERT_TRUE(s.st().DeleteObject("b-1", "a/b.jpg"));
  EXPECT_EQ(nextText(),
            "{\"type\":\"object\",\"action\":\"delete\",\"bucket\":\"holiday\",\"key\":\"a/b.jpg\",\"deleted\":true}\n");
  ASSERT_TRUE(s.st().DeleteBucket("b-1"));
  // A deleted bucket still shows its last name.
  EXPECT_EQ(nextText(), "{\"type\":\"bucket\",\"action\":\"delete\",\"bucket\":\"holiday\",\"deleted\":true}\n");
  // A bucket id the store has no row for is shown as the id.
  kivo::mgmt::uiChangeObserver(&s.st(), &s.hub())(kivo::store::ChangeEvent{"object", "no-such-id", "k", false});
  EXPECT_EQ(nextText(), "{\"type\":\"object\",\"action\":\"put\",\"bucket\":\"no-such-id\",\"key\":\"k\"}\n");
  sub.cancel();
  sub.cancel();  // a second cancel has no further effect
  EXPECT_EQ(s.hub().subscribers(), 0u);
}

TEST(ManagementEvents, FreshNodeSetUpThroughTheAPIStreamsTheFirstUpload) {
  ManagementServer s;
  s.st().SetChangeObserver(kivo::mgmt::uiChangeObserver(&s.st(), &s.hub()));
  s.start();
  WsClient c;
  ASSERT_TRUE(c.open(s.port()));
  ASSERT_TRUE(eventually([&] { return s.hub().subscribers() == 1; }));

  EXPECT_EQ(s.call("GET", "/api/v1/conflicts").status, 503);
  s.setUp();
  EXPECT_EQ(s.call("GET", "/api/v1/conflicts").status, 200);

  auto photos = s.st().BucketIDByName("photos");
  ASSERT_TRUE(photos);
  ASSERT_TRUE(s.st().PutVersion(*photos, "first.jpg", "image/jpeg", kivo::store::readerFromString("jpeg")));
  // The seeding of the default buckets comes first, then the upload.
  int bucketEvents = 0;
  while (auto m = c.next()) {
    auto o = boost::json::parse(*m).as_object();
    if (o.at("type") == "bucket") {
      ++bucketEvents;
      continue;
    }
    EXPECT_EQ(*m, "{\"type\":\"object\",\"action\":\"put\",\"bucket\":\"photos\",\"key\":\"first.jpg\"}\n");
    break;
  }
  EXPECT_GE(bucketEvents, static_cast<int>(kivo::store::DefaultBuckets.size()));
}

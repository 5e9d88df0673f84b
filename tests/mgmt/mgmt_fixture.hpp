// A management API listener on 127.0.0.1 over a real configuration file and store in a
// temporary directory, and a small blocking HTTP client for it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <functional>

#include "../http/client.hpp"
#include "mgmt/context.hpp"
#include "mgmt/management.hpp"
#include "mgmt/guard.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "nodecfg/config.hpp"
#include "signaling/token.hpp"
#include "store/store.hpp"
#include "uievents/hub.hpp"

namespace kivo::testing {

inline std::string b64url(std::string_view in) { return signaling::base64urlEncode(in); }

// An unsigned-looking token with the given payload (the node never checks signatures).
inline std::string makeToken(std::string_view payload, std::string_view sig = "c2lnbmF0dXJl") {
  // The signature part is appended as given, so the caller passes text that is already encoded.
  // The payload is not checked, so a test can also send one that is not valid JSON.
  return b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(payload) + "." + std::string(sig);
}

struct Reply {
  int status = 0;
  // When a header occurs more than once, the last value wins.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  // Throws when the body is not JSON. error() also needs an object with a string member "error",
  // so a reply of another shape fails the test.
  boost::json::value json() const { return boost::json::parse(body); }
  std::string error() const {
    auto v = boost::json::parse(body);
    return std::string(v.as_object().at("error").as_string());
  }
};

// The real disk, with the store's clock at a time the test moves forward.
class SteppedTime final : public store::Env {
 public:
  std::int64_t NowMs() override { return ms.load(); }
  void advance(std::int64_t by) { ms += by; }
  // Milliseconds. Atomic because the test advances it while the listener's side may be reading the
  // store's clock.
  std::atomic<std::int64_t> ms{1'700'000'000'000};
};

// Construction opens the configuration, store and hub; the test may then adjust ctx and
// moreRoutes, and start() registers the routes and listens. Only after that can call() and setUp()
// reach the node. Tests that need just the store or the hub can leave out start().
class ManagementServer {
 public:
  ManagementServer() {
    // The process id keeps test programs running side by side apart, the counter keeps several
    // servers within one program apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("kivo-mgmt-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    auto cfg = nodecfg::Config::Ensure(dir_ / "config.json");
    if (!cfg) throw std::runtime_error(cfg.error().message());
    cfg_ = *cfg;
    // The configuration must come first, since it supplies the data directory and node id. The
    // member time is already set here, as member initialisers run before the constructor's body.
    auto st = store::Store::Open(store::Options{cfg_->Snapshot().DataDir, cfg_->Snapshot().NodeID, time});
    if (!st) throw std::runtime_error(st.error().message());
    store_ = *st;
    hub_ = uievents::Hub::New();
    // ctx holds plain pointers; the shared pointers in this class keep the objects alive for as
    // long as the listener may use them.
    ctx.cfg = cfg_.get();
    ctx.store = store_.get();
    ctx.devices = store_.get();
    ctx.events = hub_.get();
    // Counts each call and gives hookResult when a test has set one. It is read at the time of the
    // call, so it can be set after start().
    ctx.onSetup = [this]() -> Status {
      ++hookCalls;
      if (hookResult) return *hookResult;
      return ok();
    };
  }

  // Starts listening; routes must be in place (call after adjusting ctx).
  void start() {
    if (auto st = mgmt::registerManagementRoutes(router_, ctx); !st) throw std::runtime_error(st.error().message());
    for (const auto& reg : moreRoutes) {
      if (auto st = reg(router_, ctx); !st) throw std::runtime_error(st.error().message());
    }
    // Port 0 lets the system pick a free port. It is known only after listen(), so LocalOnly gets
    // a function that reads port_ and not its value.
    server_ = std::make_unique<http::Server>(
        "127.0.0.1:0", http::Logging(mgmt::LocalOnly([this] { return port_; }, router_.handler())));
    if (auto st = server_->listen(); !st) throw std::runtime_error(st.error().message());
    port_ = std::to_string(server_->port());
    // The event stream's allowed origin follows the configured management port.
    (void)cfg_->Update([&](nodecfg::Data& d) { d.ManagementPort = port_; });
    // Started last: port_ is read without a lock while requests are handled, so it must have its
    // final value before this thread exists.
    serving_ = std::thread([this] { (void)server_->serve(); });
  }

  // The order matters: the listener stops and its thread is joined before the store closes, so no
  // request meets a closed store, and the directory goes last. server_ is null when start() was
  // never called. Removal uses an error code so that it cannot throw from a destructor.
  ~ManagementServer() {
    if (server_) (void)server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(15));
    if (serving_.joinable()) serving_.join();
    server_.reset();
    if (store_) (void)store_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Opens a new connection for each request. An HTTP error status is returned in the Reply; a
  // failed connection, write or read throws.
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             std::map<std::string, std::string> headers = {}) {
    namespace beast = boost::beast;
    namespace bhttp = beast::http;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket sock(ioc);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port_))});
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    // string_to_verb turns a method it does not know into "unknown"; setting the text keeps the
    // name the test asked for.
    req.method_string(method);
    req.set(bhttp::field::host, "127.0.0.1:" + port_);
    if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
    for (const auto& [k, v] : headers) {
      // An empty value takes a default header out, so a test can send a request without Host, for
      // example.
      if (v.empty()) req.erase(k);
      else req.set(k, v);
    }
    req.body() = body;
    // Works out Content-Length from the body, so it must follow the assignment above.
    req.prepare_payload();
    auto wec = http::test::withTimeout(sock, [&](auto h) { bhttp::async_write(sock, req, h); });
    if (wec) throw boost::system::system_error(wec);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD reply may announce a length but carries no body; without this the parser would wait
    // for bytes that never come.
    if (method == "HEAD") parser.skip(true);
    auto rec = http::test::withTimeout(sock, [&](auto h) { bhttp::async_read(sock, buf, parser, h); });
    if (rec) throw boost::system::system_error(rec);
    Reply r;
    r.status = static_cast<int>(parser.get().result_int());
    for (const auto& f : parser.get()) {
      std::string name(f.name_string());
      // tolower is undefined for negative values, which a plain char can hold, hence the cast.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    r.body = parser.get().body();
    return r;
  }

  // Sets the node up in create mode (signaling URL present, so the gate opens).
  void setUp() {
    auto r = call("POST", "/api/v1/setup",
                  R"({"mode":"create","token":")" +
                      makeToken(R"({"node_id":"node-a","signaling_url":"ws://127.0.0.1:9","device_name":"A"})") +
                      "\"}");
    // ASSERT leaves only this function: the calling test goes on after a failed setup.
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Graceful stop of the listener, as the node does at exit.
  Status shutdown(std::chrono::seconds within) {
    // Needs start() first, as server_ is null before it.
    return server_->shutdown(std::chrono::steady_clock::now() + within);
  }

  const std::string& port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  nodecfg::Config& cfg() { return *cfg_; }
  store::Store& st() { return *store_; }
  uievents::Hub& hub() { return *hub_; }

  // The store's clock (device times, stamps): moved forward by the tests that need it.
  std::shared_ptr<SteppedTime> time = std::make_shared<SteppedTime>();
  mgmt::Context ctx;
  // Further route tables start() installs after the management routes.
  std::vector<std::function<Status(http::Router&, mgmt::Context&)>> moreRoutes;
  // Atomic because the hook runs while the listener handles a request and the test reads the count
  // from its own thread.
  std::atomic<int> hookCalls{0};
  std::optional<Status> hookResult;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }

  std::filesystem::path dir_;
  std::shared_ptr<nodecfg::Config> cfg_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<uievents::Hub> hub_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  // Stays "0" until start() has learned the real port.
  std::string port_ = "0";
};

}  // namespace kivo::testing

// A stand-alone HTTP server with the management front's layers (CORS with a fixed
// origin, request log, router) and one small ungated JSON route, for load tests:
//   http_bench_server [listen address, default 127.0.0.1:0]
// Prints "listening <port>" on standard output once bound; stops on SIGINT/SIGTERM.
#include <csignal>
#include <cstdio>
#include <thread>

#include "http/middleware.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/util.hpp"
#include "logging/log.hpp"

using namespace kivo;

int main(int argc, char** argv) {
  logging::InitStderr(logging::LevelFromEnv());
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";

  http::Router router;
  auto st = router.handle("GET", "/api/v1/setup/status", [](http::ResponseWriter& w, http::Request&) {
    boost::json::object o;
    o["setup_complete"] = false;
    o["node_id"] = "3f0c5b1e-8a51-4d0b-9e55-2a7c1c1e9a10";
    o["device_name"] = "bench";
    (void)http::WriteJSON(w, 200, o);
  });
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  http::Server server(addr, http::CORS("http://localhost:24430", http::Logging(router.handler())));
  if (auto l = server.listen(); !l) {
    std::fprintf(stderr, "%s\n", l.error().message().c_str());
    return 1;
  }
  std::printf("listening %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    (void)server.shutdown(CancelToken::Clock::now() + std::chrono::seconds(5));
  });
  auto served = server.serve();
  waiter.join();
  return served.error().is(http::ErrServerClosed) ? 0 : 1;
}

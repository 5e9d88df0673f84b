// A stand-alone S3 endpoint for end-to-end tests and benchmarks: opens a store in the
// given data directory, serves the S3 routes (behind the same CORS and request-log
// layers as the node) on 127.0.0.1, prints "PORT <n>" on standard output, and stops
// when standard input closes or on SIGINT/SIGTERM.
//
// Usage: kivo-s3-test-server <data_dir> [port] [log_level]
// KIVO_S3_COMPLETE_KEEPALIVE_MS, when set, replaces the keepalive interval of multipart
// completions (0: every completion streams its answer after an early 200 header).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "s3/s3.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "logging/log.hpp"
#include "store/store.hpp"

using namespace kivo;

namespace {
http::Server* gServer = nullptr;
void stopServer() {
  if (gServer) (void)gServer->shutdown(CancelToken::Clock::now() + std::chrono::seconds(5));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: kivo-s3-test-server <data_dir> [port] [debug|info|warn|error]\n";
    return 2;
  }
  std::string level = argc > 3 ? argv[3] : "warn";
  logging::InitStderr(level == "debug"  ? logging::Level::Debug
                      : level == "info" ? logging::Level::Info
                      : level == "error" ? logging::Level::Error
                                         : logging::Level::Warn);
  auto st = store::Store::Open(store::Options{argv[1], "s3testnode"});
  if (!st) {
    std::cerr << "open store: " << st.error().message() << "\n";
    return 1;
  }
  http::Router router;
  s3::S3Context ctx;
  ctx.store = st->get();
  if (const char* ka = std::getenv("KIVO_S3_COMPLETE_KEEPALIVE_MS")) ctx.completeKeepalive = std::chrono::milliseconds(std::atoi(ka));
  if (auto r = s3::registerS3Routes(router, ctx); !r) {
    std::cerr << "routes: " << r.error().message() << "\n";
    return 1;
  }
  std::string port = argc > 2 ? argv[2] : "0";
  http::Server server("127.0.0.1:" + port, s3::S3Front(router.handler()));
  if (auto r = server.listen(); !r) {
    std::cerr << r.error().message() << "\n";
    return 1;
  }
  gServer = &server;
  std::cout << "PORT " << server.port() << std::endl;

  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    stopServer();
  }).detach();
  std::thread([] {
    char c;
    while (std::cin.get(c)) {
    }
    stopServer();
  }).detach();

  auto r = server.serve();
  (*st)->Close();
  if (!r && !r.error().is(http::ErrServerClosed)) {
    std::cerr << r.error().message() << "\n";
    return 1;
  }
  return 0;
}

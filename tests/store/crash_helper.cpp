// Child process of the crash test: opens the store in argv[1] and puts objects from
// two threads until it is killed, printing "<versionID> <sha256>" after each commit.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "store/store.hpp"

int main(int argc, char** argv) {
  using namespace kivo::store;
  if (argc < 2) return 2;
  auto s = Store::Open(Options{argv[1], "crash-node"});
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().message().c_str());
    return 1;
  }
  auto st = (*s)->CreateBucket("b", "b");
  if (!st && !st.error().is(ErrBucketExists)) return 1;
  std::mutex outMu;
  auto worker = [&](int tid) {
    std::mt19937 rng(static_cast<unsigned>(tid * 7919 + ::getpid()));
    for (int i = 0;; ++i) {
      std::string data(1 + rng() % (300 * 1024), '\0');
      for (size_t off = 0; off < data.size(); off += 4096)  // cheap but distinct content
        std::memset(data.data() + off, static_cast<int>(rng()), std::min<size_t>(4096, data.size() - off));
      std::string key = "k" + std::to_string(tid) + "-" + std::to_string(i % 5);
      auto v = (*s)->PutVersion("b", key, "application/octet-stream", readerFromString(data));
      if (!v) {
        std::fprintf(stderr, "put: %s\n", v.error().message().c_str());
        std::_Exit(1);
      }
      std::lock_guard lk(outMu);
      std::printf("%s %s %s\n", v->VersionID.c_str(), key.c_str(), v->ContentHash.c_str());
      std::fflush(stdout);
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
}

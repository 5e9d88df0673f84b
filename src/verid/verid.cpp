/*
 * Mints and checks version ids. New reads the wall clock and hands it to NewAt, which picks the
 * time and random part under the mutex, stores both as the new last id, and formats its own copy
 * after unlocking.
 */
#include "verid/verid.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>

#include "core/bytes.hpp"

namespace kivo::verid {

namespace {

void fillRandom(std::array<std::uint8_t, 10>& r) {
  if (RAND_bytes(r.data(), static_cast<int>(r.size())) != 1) {
    // The OS random source failing means the process cannot mint unique names at all.
    std::abort();
  }
}

}  // namespace

std::string Generator::NewAt(std::uint64_t ms) {
  std::array<std::uint8_t, 10> rnd;
  {
    std::lock_guard lk(mu_);
    if (lastMs_ < ms) {
      fillRandom(rnd);
    } else {
      // Also reached within the same millisecond: with a last time of 1005, a call at 1005 or 1000
      // keeps 1005.
      ms = lastMs_;
      rnd = lastRand_;
      // Adds one to a big-endian number: a byte that wraps to 0 carries into the one before, so an
      // ending of 01 ff becomes 02 00.
      for (int i = 9; i >= 0; --i) {
        rnd[static_cast<size_t>(i)] = static_cast<std::uint8_t>(rnd[static_cast<size_t>(i)] + 1);
        if (rnd[static_cast<size_t>(i)] != 0) break;
      }
    }
    lastMs_ = ms;
    lastRand_ = rnd;
  }
  std::uint8_t b[16];
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  for (int i = 0; i < 10; ++i) b[6 + i] = rnd[static_cast<size_t>(i)];
  return bytes::hexLower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::string Generator::New() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return NewAt(static_cast<std::uint64_t>(ms));
}

bool Valid(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string Shard(std::string_view id) {
  if (id.size() < 2) return "00";
  return std::string(id.substr(0, 2));
}

}  // namespace kivo::verid

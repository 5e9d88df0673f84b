// Version identifiers.
//
// An id is 16 bytes written as 32 lowercase hex characters: a 48-bit millisecond
// time (big-endian) followed by 80 random bits. The ids of one generator (a store has
// one) increase strictly in text order, also when the wall clock steps back (the
// random part then counts up from the previous id). The first two characters name the id's shard,
// which decides the blob directory and the anti-entropy grouping.
//
// Thread-safety: a Generator may be shared by any number of threads (it takes its own
// mutex); Valid and Shard are pure.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kivo::verid {

class Generator {
 public:
  Generator() = default;
  // Continues after the id made of `lastMs` and `lastRand` (tests).
  Generator(std::uint64_t lastMs, const std::array<std::uint8_t, 10>& lastRand)
      : lastMs_(lastMs), lastRand_(lastRand) {}

  // A new id from the current wall-clock time (read directly, not through an HLC).
  std::string New();
  // A new id at a given millisecond time (tests; the state still applies).
  std::string NewAt(std::uint64_t ms);

 private:
  std::mutex mu_;
  std::uint64_t lastMs_ = 0;                // guarded by mu_
  std::array<std::uint8_t, 10> lastRand_{};  // guarded by mu_
};

// True when `id` is exactly 32 hex digits (either letter case).
bool Valid(std::string_view id);

// The first two characters of `id`, or "00" when it is shorter than two characters.
std::string Shard(std::string_view id);

}  // namespace kivo::verid

// Timing and memory readings shared by the store benchmarks.
#pragma once

#include <sys/resource.h>

#include <chrono>

namespace kivo::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The process's peak resident set so far, in KiB.
inline long peakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace kivo::bench

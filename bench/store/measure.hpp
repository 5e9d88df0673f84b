// Timing and memory readings shared by the store benchmarks.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace kivo::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The median of `runs` timings of fn(i), in ms.
template <typename F>
double medianMs(int runs, F&& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto s = Clock::now();
    fn(i);
    t.push_back(secondsSince(s) * 1000);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The process's peak resident set so far, in KiB.
inline long peakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace kivo::bench

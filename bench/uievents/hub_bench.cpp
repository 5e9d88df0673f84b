// Publishes 100,000 UI events to 10 subscribers and reports the publishing rate and the
// time each Publish call takes, with every subscriber reading, with one subscriber that
// never reads, and with none reading. Publishing must not slow down when a subscriber
// stalls: a full queue drops the event for that subscriber instead of waiting.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <thread>
#include <vector>

#include "uievents/hub.hpp"

namespace {

using namespace kivo::uievents;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 100000;
constexpr int kSubscribers = 10;

struct Result {
  double eventsPerSec;
  double p50us, p99us, maxus;
  long minDelivered;  // least events received by a reading subscriber
  long stalledKept;   // events left in a stalled subscriber's queue (the rest were dropped)
};

Result run(int stalled) {
  auto hub = Hub::New();
  std::vector<Subscription> subs;
  for (int i = 0; i < kSubscribers; ++i) subs.push_back(hub->Subscribe());
  std::vector<std::atomic<long>> delivered(kSubscribers);
  std::vector<std::thread> readers;
  for (int i = stalled; i < kSubscribers; ++i) {
    readers.emplace_back([&, i] {
      std::shared_ptr<const Message> m;
      while (subs[i].queue->pop(m, Clock::now() + std::chrono::seconds(60)) == Queue::Pop::Message) ++delivered[i];
    });
  }
  Event e{.Type = TypeObject, .Action = ActionPut, .Bucket = "photos", .Key = "2026/12/IMG_0001.jpg"};
  std::vector<double> lat(kEvents);
  auto start = Clock::now();
  for (int n = 0; n < kEvents; ++n) {
    auto t0 = Clock::now();
    hub->Publish(e);
    lat[n] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Let the readers drain what is queued before closing the queues.
  for (int i = stalled; i < kSubscribers; ++i) {
    while (subs[i].queue->size() > 0) std::this_thread::yield();
  }
  long kept = stalled > 0 ? static_cast<long>(subs[0].queue->size()) : 0;
  for (auto& s : subs) s.cancel();
  for (auto& t : readers) t.join();
  std::sort(lat.begin(), lat.end());
  long minDelivered = stalled == kSubscribers ? 0 : kEvents;
  for (int i = stalled; i < kSubscribers; ++i) minDelivered = std::min(minDelivered, delivered[i].load());
  return Result{kEvents / secs, lat[kEvents / 2], lat[kEvents * 99 / 100], lat.back(), minDelivered, kept};
}

}  // namespace

int main() {
  constexpr int kRounds = 5;
  std::printf("uievents: %d events to %d subscribers, median of %d rounds (%u hardware threads)\n", kEvents,
              kSubscribers, kRounds, std::thread::hardware_concurrency());
  std::printf("%-18s %12s %9s %9s %10s %14s %13s\n", "scenario", "events/s", "p50 us", "p99 us", "max us",
              "min delivered", "stalled kept");
  struct Scenario {
    const char* name;
    int stalled;
  };
  const Scenario scenarios[] = {{"all 10 reading", 0}, {"1 never reading", 1}, {"none reading", 10}};
  std::vector<std::vector<Result>> results(std::size(scenarios));
  // Interleave the scenarios so that machine noise hits them alike.
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < std::size(scenarios); ++i) results[i].push_back(run(scenarios[i].stalled));
  }
  for (size_t i = 0; i < std::size(scenarios); ++i) {
    auto& rs = results[i];
    std::sort(rs.begin(), rs.end(), [](const Result& a, const Result& b) { return a.eventsPerSec < b.eventsPerSec; });
    const Result& r = rs[rs.size() / 2];
    std::printf("%-18s %12.0f %9.2f %9.2f %10.1f %14ld %13ld\n", scenarios[i].name, r.eventsPerSec, r.p50us, r.p99us,
                r.maxus, r.minDelivered, r.stalledKept);
  }
  return 0;
}

// SpaceKeeper: the node's periodic space work on its store. At start and then every
// `period`: versions of buckets deleted longer ago than `bucketGrace` are purged with
// their blobs, and the node's retention rule (if any) is applied.
//
// Thread-safety: owns one thread, started by the constructor and joined by stop() or
// the destructor; the store is used from that thread only through its thread-safe calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "store/types.hpp"

namespace kivo::store {

class Store;

struct SpaceOptions {
  std::chrono::milliseconds bucketGrace{30LL * 24 * 3600 * 1000};
  RetentionRule retention;  // keep everything unless set
  std::chrono::milliseconds period{3600 * 1000};
  // Wall clock in ms since the Unix epoch; empty: the system clock.
  std::function<std::int64_t()> nowMs;

  // KIVO_BUCKET_PURGE_DAYS (grace of deleted buckets, default 30), KIVO_RETENTION_DAYS
  // (non-current versions kept this many days), KIVO_RETENTION_VERSIONS (at most this
  // many non-current versions per object); with either retention setting, delete markers
  // that hide nothing go too. Malformed or negative values are ignored with a warning.
  static SpaceOptions FromEnvironment();
};

class SpaceKeeper {
 public:
  SpaceKeeper(std::shared_ptr<Store> st, SpaceOptions opts);
  ~SpaceKeeper();
  SpaceKeeper(const SpaceKeeper&) = delete;
  SpaceKeeper& operator=(const SpaceKeeper&) = delete;
  // Ends the thread after the round under way; idempotent.
  void stop();
  // One round now, on the calling thread (tests).
  void runOnce();

 private:
  void loop(std::stop_token stop);
  std::int64_t now() const;

  const std::shared_ptr<Store> st_;
  const SpaceOptions opts_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace kivo::store

/*
 * Reads the purge and retention settings from the environment and does the space work on a
 * background thread. The constructor starts that thread, whose loop does a round and then sleeps
 * on cv_ until the period ends or a stop is requested. A failed step is logged and tried again in
 * the next round.
 */
#include "store/space_keeper.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "hlc/hlc.hpp"
#include "logging/log.hpp"
#include "store/store.hpp"

namespace kivo::store {

namespace {
// A whole number of days from the environment, or nothing.
std::optional<std::int64_t> daysFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || text::trimSpace(v).empty()) return std::nullopt;
  auto n = hlc::parseInt64(text::trimSpace(v));
  if (!n || *n < 0) {
    logging::warn("setting ignored: not a whole number >= 0", {{"name", std::string(name)}, {"value", std::string(v)}});
    return std::nullopt;
  }
  return *n;
}
}  // namespace

SpaceOptions SpaceOptions::FromEnvironment() {
  SpaceOptions o;
  if (auto d = daysFromEnv("KIVO_BUCKET_PURGE_DAYS")) o.bucketGrace = std::chrono::hours(24 * *d);
  o.retention.NoncurrentDays = daysFromEnv("KIVO_RETENTION_DAYS");
  o.retention.MaxNoncurrent = daysFromEnv("KIVO_RETENTION_VERSIONS");
  // Tests whether the two options are set, not their values: a setting of 0 also turns marker
  // removal on.
  o.retention.ExpiredMarkers = o.retention.NoncurrentDays || o.retention.MaxNoncurrent;
  return o;
}

SpaceKeeper::SpaceKeeper(std::shared_ptr<Store> st, SpaceOptions opts) : st_(std::move(st)), opts_(std::move(opts)) {
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

SpaceKeeper::~SpaceKeeper() { stop(); }

void SpaceKeeper::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::int64_t SpaceKeeper::now() const {
  if (opts_.nowMs) return opts_.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SpaceKeeper::runOnce() {
  if (st_->closed()) return;
  // One reading serves both steps. With now at 5,000 and a grace of 2,000 the purge cutoff is
  // 3,000.
  const std::int64_t t = now();
  if (auto n = st_->PurgeDeletedBuckets(t - opts_.bucketGrace.count()); !n)
    logging::warn("deleted buckets not purged", {{"err", n.error()}});
  if (auto n = st_->ApplyRetention(opts_.retention, t); !n) logging::warn("retention not applied", {{"err", n.error()}});
}

void SpaceKeeper::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    runOnce();
    std::unique_lock lk(mu_);
    // The predicate is false at each check, so only the end of the period or a stop request ends
    // the wait; stop() need not notify cv_ itself.
    cv_.wait_for(lk, stop, opts_.period, [] { return false; });
  }
}

}  // namespace kivo::store

/*
 * Hands jobs from the callers' threads through a bounded queue to one worker, which commits them
 * in batches and gives each job's callback its own Status. submit and run meet at mu_ and two
 * conditions: ready_ wakes the worker, room_ wakes submitters held back by a full queue. stopped_
 * is set under the lock, is never cleared and ends both waits; stop then removes the files of jobs
 * left behind.
 */
#include "replication/applier.hpp"

#include <filesystem>

#include "logging/log.hpp"

namespace kivo::replication {

namespace {

void removeFile(const std::filesystem::path& p) {
  if (p.empty()) return;
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace

// A maxBatch of 0 becomes 1, and the queue holds at least one full batch: 64 with a maxQueued of
// 10 gives 64. maxQueued_ reads maxBatch_, which must therefore stay declared before it.
Applier::Applier(Commit commit, std::size_t maxBatch, std::size_t maxQueued)
    : commit_(std::move(commit)), maxBatch_(std::max<std::size_t>(1, maxBatch)),
      maxQueued_(std::max(maxBatch_, maxQueued)) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Applier::~Applier() { stop(); }

bool Applier::submit(Job job) {
  {
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return stopped_ || queue_.size() < maxQueued_; });
    if (!stopped_) {
      queue_.push_back(std::move(job));
      lk.unlock();
      ready_.notify_one();
      return true;
    }
  }
  removeFile(job.item.file);
  return false;
}

void Applier::stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  ready_.notify_all();
  room_.notify_all();
  thread_.request_stop();
  // A done callback runs on thread_ itself, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  {
    std::lock_guard lk(mu_);
    dropped.swap(queue_);
  }
  for (auto& j : dropped) removeFile(j.item.file);
}

void Applier::run(const std::stop_token& stop) {
  std::vector<Job> batch;
  std::vector<store::RemoteVersion> items;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      ready_.wait(lk, stop, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_ || stop.stop_requested()) return;
      while (!queue_.empty() && batch.size() < maxBatch_) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    room_.notify_all();
    items.clear();
    items.reserve(batch.size());
    for (auto& j : batch) items.push_back(std::move(j.item));
    std::vector<Status> results = commit_(items);
    // Padded with failures so that results[i] exists for every job.
    if (results.size() != batch.size()) results.resize(batch.size(), fail("replication: batch apply gave no result"));
    if (batch.size() > 1) logging::debug("replication batch applied", {{"versions", static_cast<std::int64_t>(batch.size())}});
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (batch[i].done) batch[i].done(results[i]);
    batch.clear();
  }
}

}  // namespace kivo::replication

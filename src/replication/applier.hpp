// Applier: applies the versions that arrive in numbers (a catch-up, anti-entropy,
// finished downloads) together, many to one store transaction, so that a backlog costs
// one sync of the index per batch rather than one per version.
//
// Versions are queued as they become ready; one thread takes what is queued (up to
// maxBatch) and commits it at once, so batches grow by themselves while a commit is
// under way and a lone version waits for nothing. The queue is bounded: submit blocks
// while it is full, which slows the peer's delivery down to what the store absorbs
// and keeps memory bounded whatever the backlog. Each job's callback runs on the
// applier's thread after the commit (acknowledgements and events follow the commit).
//
// Thread-safety: submit and stop may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "store/replica.hpp"

namespace kivo::replication {

class Applier {
 public:
  struct Job {
    store::RemoteVersion item;
    std::function<void(const Status&)> done;
  };
  using Commit = std::function<std::vector<Status>(std::span<const store::RemoteVersion>)>;

  Applier(Commit commit, std::size_t maxBatch, std::size_t maxQueued);
  ~Applier();
  Applier(const Applier&) = delete;
  Applier& operator=(const Applier&) = delete;

  // Queues a job, waiting while the queue is full. False once stopped: the job was not
  // taken and its file is removed.
  bool submit(Job job);
  // Ends the thread after the batch under way; jobs still queued are dropped (their
  // files removed, their callbacks not run: the peer offers them again). Idempotent.
  void stop();

 private:
  void run(const std::stop_token& stop);

  const Commit commit_;
  const std::size_t maxBatch_;
  const std::size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable_any ready_;  // jobs queued, or stopping
  std::condition_variable_any room_;   // the queue has room, or stopping
  std::deque<Job> queue_;              // guarded by mu_
  bool stopped_ = false;               // guarded by mu_
  std::jthread thread_;
};

}  // namespace kivo::replication

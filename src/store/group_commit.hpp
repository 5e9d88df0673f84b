// Group commit of the store's write transactions.
//
// Each commit of the index syncs it to disk (synchronous=FULL), and that sync, not the
// SQL, is what a small write costs. Writers that arrive while a group is committing
// queue their callbacks; the first writer to find no group running becomes the leader:
// it runs the queued callbacks in arrival order in ONE transaction, each inside a
// savepoint of its own, commits once (one sync), and hands every writer its own
// result. A writer that arrives while nobody commits leads a group of one at once, so
// a lone writer waits for nothing.
//
// What each writer sees is what a transaction of its own would give it: its callback
// runs in a write transaction that sees every earlier commit (and the callbacks queued
// before it in its group); a callback that fails, or throws, undoes only its own
// changes and gets its own error (an exception is rethrown on the writer's thread);
// run() returns only after the group's commit, so the changes are durable when it
// returns, and the caller's work after it (change events, blob cleanup) stays after
// durability. When the group cannot commit, every writer in it whose callback
// succeeded gets the commit's error.
//
// A group takes at most Limits::maxMembers callbacks and stops taking more once its
// callbacks have run for Limits::maxWork, so a waiting writer is never held behind an
// unbounded amount of work.
//
// Thread-safety: run() may be called from any number of threads. Callbacks run one at
// a time on the leader's thread, under the write mutex. A callback must not start
// another write transaction (it would wait for its own group): such a call fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace kivo::store {

class Tx;
class Pool;

class GroupCommit {
 public:
  struct Limits {
    std::size_t maxMembers = 64;
    std::chrono::microseconds maxWork{std::chrono::milliseconds(5)};
  };
  // Counters since construction: groups committed or failed, callbacks run in them.
  struct Stats {
    std::uint64_t groups = 0;
    std::uint64_t members = 0;
  };

  // pool gives the group's connection; writeMu is held while a group runs.
  GroupCommit(Pool& pool, std::mutex& writeMu);
  GroupCommit(Pool& pool, std::mutex& writeMu, Limits limits);
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Runs fn in a write transaction (see above); fn's error rolls back its changes.
  Status run(const std::function<Status(Tx&)>& fn);

  // Writers queued and not yet taken into a group.
  std::size_t queued() const;
  Stats stats() const;

 private:
  struct Writer;
  // Runs one group from the front of the queue; every writer taken is marked done.
  void lead();
  // Takes the next writer for the group being built, or nullptr when it is complete.
  Writer* next(std::size_t taken, std::chrono::steady_clock::time_point started);
  void finish(const std::vector<Writer*>& group);

  Pool& pool_;
  std::mutex& writeMu_;
  const Limits limits_;

  mutable std::mutex mu_;
  std::condition_variable done_;
  std::deque<Writer*> queue_;  // guarded by mu_
  bool leading_ = false;       // guarded by mu_: a group is being run
  std::thread::id leader_;     // guarded by mu_: the thread running it
  Stats stats_;                // guarded by mu_
};

}  // namespace kivo::store

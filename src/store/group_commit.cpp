#include "store/group_commit.hpp"

#include <sqlite3.h>

#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "store/internal.hpp"

namespace kivo::store {

struct GroupCommit::Writer {
  const std::function<Status(Tx&)>* fn;
  Status result;             // written by the leader before done
  std::exception_ptr thrown;  // written by the leader before done
  bool done = false;          // guarded by mu_
};

namespace {

// True while the connection is inside a transaction. SQLite ends one by itself on
// some errors (an I/O error, a full disk), taking every change of the group with it.
bool inTransaction(const sqlite::Conn& c) { return sqlite3_get_autocommit(c.raw()) == 0; }

// Runs one writer's callback in a savepoint. Returns the error that ended the whole
// transaction (so nothing of the group can commit), or nothing when the group may go on.
std::optional<Error> runMember(sqlite::Conn& c, Tx& tx, const std::function<Status(Tx&)>& fn, Status& result,
                               std::exception_ptr& thrown) {
  if (auto st = c.exec("SAVEPOINT group_member"); !st) {
    result = st;
    if (!inTransaction(c)) return st.error();
    return std::nullopt;
  }
  try {
    result = fn(tx);
  } catch (...) {
    thrown = std::current_exception();
    result = fail("store: write transaction callback threw");
  }
  if (!inTransaction(c)) {
    if (result) result = fail("store: write transaction ended inside its callback");
    return result.error();
  }
  if (!result) {
    // Undo this writer's changes alone; if even that fails, they cannot be told apart
    // from the others' and nothing of the group may commit.
    if (auto st = c.exec("ROLLBACK TO group_member"); !st) return st.error();
  }
  if (auto st = c.exec("RELEASE group_member"); !st) {
    if (result) result = st;
    return st.error();
  }
  return std::nullopt;
}

}  // namespace

GroupCommit::GroupCommit(Pool& pool, std::mutex& writeMu) : GroupCommit(pool, writeMu, Limits{}) {}

GroupCommit::GroupCommit(Pool& pool, std::mutex& writeMu, Limits limits)
    : pool_(pool), writeMu_(writeMu), limits_(limits) {}

Status GroupCommit::run(const std::function<Status(Tx&)>& fn) {
  Writer me{&fn, ok(), nullptr};
  std::unique_lock lk(mu_);
  // The callbacks of a group run on its leader's thread: a write transaction started
  // from one of them would wait for the group it is part of.
  if (leading_ && leader_ == std::this_thread::get_id())
    return fail("store: write transaction started inside another write transaction");
  queue_.push_back(&me);
  while (!me.done) {
    if (leading_) {
      done_.wait(lk);
      continue;
    }
    leading_ = true;
    leader_ = std::this_thread::get_id();
    lk.unlock();
    lead();
    lk.lock();
  }
  lk.unlock();
  if (me.thrown) std::rethrow_exception(me.thrown);
  return std::move(me.result);
}

GroupCommit::Writer* GroupCommit::next(std::size_t taken, std::chrono::steady_clock::time_point started) {
  std::lock_guard lk(mu_);
  if (queue_.empty() || taken >= limits_.maxMembers) return nullptr;
  if (taken > 0 && std::chrono::steady_clock::now() - started >= limits_.maxWork) return nullptr;
  Writer* w = queue_.front();
  queue_.pop_front();
  return w;
}

void GroupCommit::lead() {
  std::vector<Writer*> group;
  group.reserve(limits_.maxMembers);
  {
    std::lock_guard wlk(writeMu_);
    // A failure before any callback ran: the writers of one group get it.
    auto refuse = [&](const Error& e) {
      const auto now = std::chrono::steady_clock::now();
      while (Writer* w = next(group.size(), now)) {
        w->result = fail(e);
        group.push_back(w);
      }
    };
    auto lease = pool_.acquire();
    if (!lease) {
      refuse(lease.error());
    } else {
      sqlite::Conn& c = **lease;
      // IMMEDIATE takes SQLite's write lock up front, so the transaction cannot fail
      // halfway with a lock upgrade against another process.
      if (auto st = c.exec("BEGIN IMMEDIATE"); !st) {
        refuse(st.error());
      } else {
        Tx tx(c);
        const auto started = std::chrono::steady_clock::now();
        std::optional<Error> broken;  // set when nothing of the group can commit
        while (!broken) {
          Writer* w = next(group.size(), started);
          if (w == nullptr) break;
          group.push_back(w);
          broken = runMember(c, tx, *w->fn, w->result, w->thrown);
          if (broken) {
            // Writers whose changes went with the transaction fail with its cause.
            for (Writer* o : group)
              if (o->result) o->result = failWrap("store: write transaction rolled back with its group", *broken);
          }
        }
        if (!broken) {
          if (auto st = c.exec("COMMIT"); !st) {
            broken = st.error();
            for (Writer* o : group)
              if (o->result) o->result = st;
          }
        }
        if (broken && inTransaction(c)) (void)c.exec("ROLLBACK");  // best effort: the writers have their errors
      }
    }
  }
  finish(group);
}

void GroupCommit::finish(const std::vector<Writer*>& group) {
  {
    std::lock_guard lk(mu_);
    for (Writer* w : group) w->done = true;
    if (!group.empty()) {
      ++stats_.groups;
      stats_.members += group.size();
    }
    leading_ = false;
  }
  done_.notify_all();
}

std::size_t GroupCommit::queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

GroupCommit::Stats GroupCommit::stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

std::size_t Internals::queuedWriters() const { return s_.writes_->queued(); }
GroupCommit::Stats Internals::writeGroupStats() const { return s_.writes_->stats(); }

}  // namespace kivo::store

// Writers that share a commit: each keeps its own result, a failing or throwing
// callback undoes only its own changes, and everything acknowledged survives a reopen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"

namespace kivo::store::testing {
namespace {

using namespace std::chrono_literals;

// Polls cond until it holds or the deadline passes.
bool waitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Status putMeta(Tx& tx, const std::string& k) {
  auto s = tx.conn.prepare("INSERT INTO meta(k, v) VALUES(?, 'x')");
  if (!s) return fail(s.error());
  return s->args(k).exec();
}

class GroupCommitTest : public StoreTest {};

TEST_F(GroupCommitTest, QueuedWritersShareACommitAndKeepTheirOwnResults) {
  constexpr int kWriters = 16;
  constexpr int kFails = kWriters / 2;      // in the middle of the group
  constexpr int kThrows = kWriters / 2 + 2;  // later in the same group
  const auto before = internals().writeGroupStats();

  // The first writer holds its group open until every other writer has queued behind
  // it, in a known order, so they all land in the groups that follow.
  std::atomic<bool> inside{false}, release{false};
  std::thread first([&] {
    Status st = internals().withWriteTx([&](Tx& tx) -> Status {
      inside = true;
      EXPECT_TRUE(waitUntil([&] { return release.load(); }));
      return putMeta(tx, "first");
    });
    EXPECT_TRUE(st) << st.error().message();
  });
  ASSERT_TRUE(waitUntil([&] { return inside.load(); }));

  std::vector<Status> results(kWriters);
  std::vector<bool> threw(kWriters, false);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      try {
        results[i] = internals().withWriteTx([&](Tx& tx) -> Status {
          if (auto e = putMeta(tx, "w" + std::to_string(i)); !e) return e;
          if (i == kFails) return fail(Error(ErrNoSuchKey, "writer " + std::to_string(i) + " refused"));
          if (i == kThrows) throw std::runtime_error("writer threw");
          return ok();
        });
      } catch (const std::runtime_error&) {
        threw[i] = true;
      }
    });
    // Queued in order: writer i is in the queue before writer i+1 starts.
    ASSERT_TRUE(waitUntil([&] { return internals().queuedWriters() == static_cast<std::size_t>(i + 1); }));
  }
  release = true;
  first.join();
  for (auto& t : writers) t.join();

  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE("writer " + std::to_string(i));
    if (i == kFails) {
      ASSERT_FALSE(results[i]);
      EXPECT_TRUE(results[i].error().is(ErrNoSuchKey));
      EXPECT_EQ(results[i].error().message(), "writer 8 refused");
    } else if (i == kThrows) {
      EXPECT_TRUE(threw[i]);
    } else {
      EXPECT_TRUE(results[i]) << results[i].error().message();
      EXPECT_FALSE(threw[i]);
    }
  }
  const auto after = internals().writeGroupStats();
  EXPECT_EQ(after.members - before.members, static_cast<std::uint64_t>(kWriters + 1));
  EXPECT_LT(after.groups - before.groups, after.members - before.members) << "no writers shared a commit";

  // What was acknowledged is on disk; what failed left nothing.
  reopen();
  EXPECT_EQ(internals().metaGet("first"), "x");
  for (int i = 0; i < kWriters; ++i)
    EXPECT_EQ(internals().metaGet("w" + std::to_string(i)), (i == kFails || i == kThrows) ? "" : "x") << i;
  // The store still takes writes after a callback threw.
  EXPECT_TRUE(internals().withWriteTx([&](Tx& tx) { return putMeta(tx, "later"); }));
}

TEST_F(GroupCommitTest, ConcurrentPutsOfOneKeyFormOneChainWithRisingStamps) {
  ASSERT_TRUE(s_->CreateBucket("b", "b"));
  constexpr int kThreads = 16, kEach = 4;
  std::vector<std::vector<Version>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int j = 0; j < kEach; ++j) {
        auto v = s_->PutVersion("b", "k", "text/plain", readerFromString("t" + std::to_string(t) + "-" + std::to_string(j)));
        EXPECT_TRUE(v) << v.error().message();
        if (v) got[t].push_back(*v);
      }
    });
  }
  for (auto& t : ts) t.join();

  std::map<std::string, Version> byID;
  for (const auto& vs : got)
    for (const auto& v : vs) byID[v.VersionID] = v;
  ASSERT_EQ(byID.size(), static_cast<std::size_t>(kThreads * kEach));
  // Every writer saw the one committed (or grouped) just before it: one linear chain.
  std::map<std::string, std::string> successor;
  std::string root;
  for (const auto& [id, v] : byID) {
    if (v.Predecessor.empty()) {
      EXPECT_TRUE(root.empty()) << "two versions without a predecessor";
      root = id;
      continue;
    }
    ASSERT_EQ(v.Predecessor.size(), 1u);
    EXPECT_TRUE(successor.emplace(v.Predecessor[0], id).second) << "two versions supersede " << v.Predecessor[0];
  }
  ASSERT_FALSE(root.empty());
  std::string at = root;
  std::size_t length = 1;
  for (auto it = successor.find(at); it != successor.end(); it = successor.find(at)) {
    EXPECT_LT(byID[at].HLC, byID[it->second].HLC);
    at = it->second;
    ++length;
  }
  EXPECT_EQ(length, byID.size());

  reopen();
  auto cur = s_->GetCurrent("b", "k");
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->VersionID, at);
  EXPECT_EQ(content(*cur), content(byID[at]));
}

TEST_F(GroupCommitTest, WriteTxInsideACallbackFailsInsteadOfWaitingForItself) {
  Status inner = ok();
  ASSERT_TRUE(internals().withWriteTx([&](Tx& tx) -> Status {
    inner = internals().withWriteTx([&](Tx& t) { return putMeta(t, "inner"); });
    return putMeta(tx, "outer");
  }));
  ASSERT_FALSE(inner);
  EXPECT_EQ(internals().metaGet("inner"), "");
  EXPECT_EQ(internals().metaGet("outer"), "x");
}

TEST_F(GroupCommitTest, WritersQueuedWhileTheStoreClosesCommitOrFailCleanly) {
  constexpr int kWriters = 8;
  std::atomic<bool> inside{false}, release{false};
  std::thread first([&] {
    EXPECT_TRUE(internals().withWriteTx([&](Tx& tx) -> Status {
      inside = true;
      EXPECT_TRUE(waitUntil([&] { return release.load(); }));
      return putMeta(tx, "first");
    }));
  });
  ASSERT_TRUE(waitUntil([&] { return inside.load(); }));
  std::vector<Status> results(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      results[i] = internals().withWriteTx([&](Tx& tx) { return putMeta(tx, "w" + std::to_string(i)); });
    });
  ASSERT_TRUE(waitUntil([&] { return internals().queuedWriters() == kWriters; }));
  // Close waits for the group in progress; the writers behind it either joined that
  // group (and committed) or find the store closed.
  std::thread closer([&] { EXPECT_TRUE(s_->Close()); });
  ASSERT_TRUE(waitUntil([&] { return s_->closed(); }));
  release = true;
  first.join();
  closer.join();
  for (auto& t : writers) t.join();

  reopen();
  EXPECT_EQ(internals().metaGet("first"), "x");
  for (int i = 0; i < kWriters; ++i) {
    if (results[i]) {
      EXPECT_EQ(internals().metaGet("w" + std::to_string(i)), "x") << i;
    } else {
      EXPECT_TRUE(results[i].error().is(ErrClosed)) << results[i].error().message();
      EXPECT_EQ(internals().metaGet("w" + std::to_string(i)), "") << i;
    }
  }
}

}  // namespace
}  // namespace kivo::store::testing

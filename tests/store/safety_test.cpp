// Data safety: failed operations leave nothing behind, concurrency, closing while
// busy, and a process killed in the middle of a stream of puts.
#include <signal.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <map>
#include <set>
#include <cstring>
#include <fstream>
#include <thread>

#include "remote.hpp"
#include "store/internal.hpp"

namespace kivo::store::testing {
namespace {

// Tests compare what the database says with what lies on disk. The helpers read the tables through
// a raw connection, so a wrong answer from the store's own read methods can't hide a stray row.
class SafetyTest : public StoreTest {
 protected:
  void SetUp() override {
    // Must come before the base SetUp: s_ is ready for use as soon as that returns, and the fault
    // points have to be in place by then.
    env_ = hooks_;
    StoreTest::SetUp();
    ASSERT_TRUE(s_->CreateBucket("b", "b"));
  }
  std::string currentRow(std::string_view key) {
    std::string out = "<none>";
    (void)internals().withConn([&](sqlite::Conn& c) -> Status {
      auto s = c.prepare("SELECT version_id, conflicted FROM current WHERE bucket = 'b' AND key = ?");
      s->args(key);
      // Joins id and conflict flag, as in "<id>/0", so a moved pointer and a flipped flag both
      // change the string.
      if (s->step().value_or(false)) out = s->colText(0) + "/" + std::to_string(s->colInt(1));
      return ok();
    });
    return out;
  }
  std::int64_t versionRows() {
    // No count can be -1, so a query that gives no row is not mistaken for an empty table.
    std::int64_t n = -1;
    (void)internals().withConn([&](sqlite::Conn& c) -> Status {
      auto s = c.prepare("SELECT count(*) FROM versions");
      if (s->step().value_or(false)) n = s->colInt(0);
      return ok();
    });
    return n;
  }
  // Every version row with content has a blob file with its SHA-256, and (unless a
  // crash may have left a renamed but uncommitted file) every blob file has a row.
  void checkBlobsMatchRows(bool allowOrphans = false) {
    // Works in two passes. The first goes from rows to files and collects the ids that own
    // content; the second goes from files to rows and looks each file name up in that set.
    std::set<std::string> withContent;
    (void)internals().withConn([&](sqlite::Conn& c) -> Status {
      // Delete markers have no blob, so they are left out here; a file named after one would then
      // be reported in the second pass.
      auto s = c.prepare("SELECT version_id, content_hash FROM versions WHERE deleted = 0");
      while (s->step().value_or(false)) {
        std::string id = s->colText(0), hash = s->colText(1);
        withContent.insert(id);
        auto f = internals().openBlob(id);
        EXPECT_TRUE(f) << id;
        if (f) {
          // A failed read counts as empty content, whose hash differs from that of a non-empty
          // version, so the mismatch is reported.
          EXPECT_EQ(sha256Hex(f->readAll().value_or("")), hash) << id;
        }
      }
      return ok();
    });
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_ / "objects")) {
      // Shard directories are skipped; a blob's file name is its version id, which makes the
      // lookup possible.
      if (e.is_regular_file() && !allowOrphans) {
        EXPECT_TRUE(withContent.contains(e.path().filename().string())) << e.path();
      }
    }
  }

  // Shared with env_, so a test can change the hook while the store is running, and the same
  // object serves again after reopen().
  std::shared_ptr<HookEnv> hooks_ = std::make_shared<HookEnv>();
};

TEST_F(SafetyTest, FailedOperationsLeaveNoRowPointerBlobOrTempFile) {
  // These two versions own the two blob files that the checks below expect to find after each
  // failure.
  auto base = put("b", "boom", "base");
  auto other = put("b", "src", "src");
  const std::string cur = currentRow("boom");
  const auto rows = versionRows();
  // Installed after the two puts and counted together: a total of 0 at the end shows that neither
  // callback ran for a rolled back operation.
  std::atomic<int> hooks{0};
  s_->SetVersionHook([&](const Version&) { ++hooks; });
  s_->SetChangeObserver([&](const ChangeEvent&) { ++hooks; });
  // Every insert of a version of "boom" now fails inside the transaction.
  ASSERT_TRUE(internals().withConn([](sqlite::Conn& c) {
    // The trigger is part of the database schema, so it acts on whichever pooled connection an
    // operation gets. RAISE(ABORT) undoes the statement but leaves the transaction open, so the
    // store has to roll back itself. The WHEN clause spares other keys.
    return c.exec("CREATE TRIGGER fail_boom BEFORE INSERT ON versions WHEN NEW.key = 'boom' "
                  "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  }));
  struct Case {
    std::string what;
    std::function<Status()> op;
  } cases[] = {
      {"put", [&]() -> Status {
         auto r = s_->PutVersion("b", "boom", "", readerFromString(std::string(400000, 'x')));
         return r ? ok() : fail(r.error());
       }},
      {"copy", [&]() -> Status {
         auto r = s_->CopyVersion(other, "b", "boom", "");
         return r ? ok() : fail(r.error());
       }},
      {"from file", [&]() -> Status {
         // The source file lies in the store's own tmp directory, so the zero count of temp files
         // also covers the file handed over, not just those the store made. The unnamed stream is
         // destroyed at the end of its statement, so "abc" is flushed before the store sees the
         // file.
         auto p = s_->TmpDir() / "upload";
         { std::ofstream(p) << "abc"; }
         auto r = s_->PutVersionFromFile("b", "boom", "", p, BlobInfo{sha256Hex("abc"), md5Hex("abc"), 3});
         return r ? ok() : fail(r.error());
       }},
      {"delete", [&]() -> Status {
         auto r = s_->DeleteObject("b", "boom");
         return r ? ok() : fail(r.error());
       }},
      {"resolve", [&]() -> Status {
         // Resolving in favour of an existing version writes a new version row too, which is why
         // the insert trigger stops it.
         auto r = s_->Resolve("b", "boom", base.VersionID);
         return r ? ok() : fail(r.error());
       }},
      {"apply", [&]() -> Status {
         // With base as predecessor and a stamp one second ahead, this version would replace the
         // current one if its insert went through.
         return applyWith(*s_, remoteVersion("b", "boom", "r", hlc::Stamp{hlc::physicalNow() + 1000, 0, "p"},
                                             {base.VersionID}),
                          "r");
       }},
  };
  // The cases share one store and one baseline, so anything a case leaves behind also upsets those
  // after it.
  for (const auto& tc : cases) {
    auto st = tc.op();
    ASSERT_FALSE(st) << tc.what;
    // The trigger's own text shows that the operation got as far as the insert and was not turned
    // away by an earlier check.
    EXPECT_EQ(st.error().message(), "injected failure") << tc.what;
    EXPECT_EQ(currentRow("boom"), cur) << tc.what;
    EXPECT_EQ(versionRows(), rows) << tc.what;
    EXPECT_EQ(blobFiles(), 2u) << tc.what;
    EXPECT_EQ(tmpFiles(), 0u) << tc.what;
  }
  EXPECT_EQ(hooks.load(), 0);
  // A reader failing mid-stream: nothing either.
  int calls = 0;
  auto st = s_->PutVersion("b", "x", "", [&](char* b, size_t n) -> Result<size_t> {
    // The first two reads fill the buffer and the third fails, so content has already been
    // delivered when the error arrives.
    if (calls++ == 2) return fail("client went away");
    std::memset(b, 'y', n);
    return n;
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "store: write blob: client went away");
  // The key had no version before, so the failed put must not have made it visible.
  EXPECT_TRUE(s_->GetCurrent("b", "x").error().is(ErrNoSuchKey));
  EXPECT_EQ(blobFiles(), 2u);
  EXPECT_EQ(tmpFiles(), 0u);
  checkBlobsMatchRows();
}

// Removes the fault hook at the end of a test, whatever way it ends.
struct FaultHookGuard {
  FaultHookGuard(HookEnv& env, HookEnv::Hook hook) : env_(env) { env_.set(std::move(hook)); }
  // The hook captures locals of the test by reference while the environment outlives the test
  // body. Without this, a later call would reach destroyed variables, for example after an ASSERT
  // returned early.
  ~FaultHookGuard() { env_.set(nullptr); }
  HookEnv& env_;
  // A copy would clear the hook when it is destroyed, while the first guard still counts on it.
  FaultHookGuard(const FaultHookGuard&) = delete;
  FaultHookGuard& operator=(const FaultHookGuard&) = delete;
};

TEST_F(SafetyTest, FailedDirectorySyncAfterTheRenameLeavesNoFile) {
  auto base = put("b", "k", "base");
  // The "apply by hash" case below sends this same content without a reader, so a local copy has
  // to exist.
  auto held = put("b", "held", "held content");
  const auto objects = dir_ / "objects";
  const auto previews = dir_ / "cache" / "previews";
  // Starts off, so that the first part can record which directories are synced while the syncs
  // still succeed.
  std::atomic<bool> armed{false};
  std::mutex mu;
  std::set<std::filesystem::path> synced;
  FaultHookGuard guard(*hooks_, [&](std::string_view point, const std::filesystem::path& dir) -> Status {
    // Both kinds of directory sync are watched; other fault points pass through untouched.
    if (point != "sync dir" && point != "sync many") return ok();
    {
      std::lock_guard lk(mu);
      synced.insert(dir);
    }
    // Only the sync that follows the rename into a shard directory fails.
    const auto parent = dir.parent_path();
    // For objects/ab the parent is objects/, so its sync fails; for objects/ itself the parent is
    // the data directory, so that sync still works.
    if (armed && (parent == objects || parent == previews)) return fail("injected disk error");
    return ok();
  });

  // A shard directory made for a blob is itself made durable in objects/.
  auto fresh = remoteVersion("b", "fresh", "x", hlc::Stamp{1, 0, "p"}, {});
  // An id in a shard no blob uses yet (ids are hex; the shard is their first two digits).
  static const char* hex = "0123456789abcdef";
  // Tries shards from ff downwards until one is free: i = 0xff writes "ff", and if that directory
  // exists, 0xfe writes "fe". If the id's own shard is free at the start, the loop does nothing. A
  // new directory is needed, or objects/ would have no reason to be synced.
  for (int i = 0xff; i >= 0 && std::filesystem::exists(internals().blobPath(fresh.VersionID).parent_path()); --i) {
    fresh.VersionID[0] = hex[i >> 4];
    fresh.VersionID[1] = hex[i & 15];
  }
  ASSERT_FALSE(std::filesystem::exists(internals().blobPath(fresh.VersionID).parent_path()));
  ASSERT_TRUE(applyWith(*s_, fresh, "x"));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(synced.contains(objects)) << "objects/ not synced after a new shard directory";
    EXPECT_TRUE(synced.contains(internals().blobPath(fresh.VersionID).parent_path()));
  }

  // The baselines below are taken after "fresh" was stored, so its row and blob are part of them.
  armed = true;
  const std::string cur = currentRow("k");
  const auto rows = versionRows();
  const auto blobs = blobFiles();
  struct Case {
    std::string what;
    std::function<Status()> op;
  } cases[] = {
      {"put", [&]() -> Status {
         auto r = s_->PutVersion("b", "k", "", readerFromString("new"));
         return r ? ok() : fail(r.error());
       }},
      {"copy", [&]() -> Status {
         // The source is a version of the same key, so cleaning up after the failure must remove
         // the new copy and leave base alone.
         auto r = s_->CopyVersion(base, "b", "k", "");
         return r ? ok() : fail(r.error());
       }},
      {"from file", [&]() -> Status {
         auto p = s_->TmpDir() / "upload";
         { std::ofstream(p) << "abc"; }
         auto r = s_->PutVersionFromFile("b", "k", "", p, BlobInfo{sha256Hex("abc"), md5Hex("abc"), 3});
         return r ? ok() : fail(r.error());
       }},
      {"resolve", [&]() -> Status {
         auto r = s_->Resolve("b", "k", base.VersionID);
         return r ? ok() : fail(r.error());
       }},
      {"apply streamed", [&]() -> Status {
         return applyWith(*s_, remoteVersion("b", "k", "r", hlc::Stamp{hlc::physicalNow() + 1000, 0, "p"},
                                             {base.VersionID}),
                          "r");
       }},
      {"apply by hash", [&]() -> Status {
         auto v = remoteVersion("b", "k", "held content", hlc::Stamp{hlc::physicalNow() + 2000, 0, "p"},
                                {base.VersionID});
         // Without a reader the store has to take the content from the version of "held", whose
         // hash is the same.
         return s_->ApplyRemoteVersion(v, nullptr);
       }},
      {"apply received batch", [&]() -> Status {
         std::vector<RemoteVersion> batch;
         for (int i = 0; i < 2; ++i) {
           const std::string data = "received " + std::to_string(i);
           auto p = s_->TmpDir() / ("received-" + std::to_string(i));
           { std::ofstream(p) << data; }
           // Each item gets its own stamp, 3000 and 3001 ms ahead, and both name base as
           // predecessor.
           auto v = remoteVersion("b", "k", data, hlc::Stamp{hlc::physicalNow() + 3000 + i, 0, "p"}, {base.VersionID});
           batch.push_back(RemoteVersion{v, p, BlobInfo{sha256Hex(data), md5Hex(data), std::int64_t(data.size())}});
         }
         auto results = s_->ApplyRemoteVersions(batch);
         EXPECT_EQ(results.size(), 2u);
         // The second item must fail as well; the first result goes back to the loop, which checks
         // its message.
         EXPECT_FALSE(results[1]);
         return results[0];
       }},
  };
  for (const auto& tc : cases) {
    auto st = tc.op();
    ASSERT_FALSE(st) << tc.what;
    // Searched for rather than compared whole, so the paths are free to put their own context
    // around the cause.
    EXPECT_NE(st.error().message().find("injected disk error"), std::string::npos)
        << tc.what << ": " << st.error().message();
    EXPECT_EQ(currentRow("k"), cur) << tc.what;
    EXPECT_EQ(versionRows(), rows) << tc.what;
    EXPECT_EQ(blobFiles(), blobs) << tc.what;
    EXPECT_EQ(tmpFiles(), 0u) << tc.what;
  }
  // Preview shards fail in the same way, as the hook also matches directories under
  // cache/previews.
  auto pst = s_->SaveCachedPreview(base.VersionID, 256, readerFromString("jpeg"));
  ASSERT_FALSE(pst);
  // A preview left at its final path would be served as a cache hit although saving it was
  // reported as failed.
  EXPECT_FALSE(std::filesystem::exists(internals().previewPath(base.VersionID, 256)));
  EXPECT_EQ(tmpFiles(), 0u);
  armed = false;
  checkBlobsMatchRows();
}

// An apply whose transaction fails while the store closes cannot read the rows
// before its cleanup: it removes the file it created itself, and never one that a
// concurrent apply of the same version has committed with since.
TEST_F(SafetyTest, ApplyFailingAtCloseRemovesOnlyItsOwnBlob) {
  struct Case {
    std::string what;
    // When true, a second apply commits the same version between the first one's failure and its
    // cleanup, so the file at the path then belongs to a committed row.
    bool competingApplyCommits;
  } cases[] = {{"alone", false}, {"same version committed meanwhile", true}};
  for (const auto& tc : cases) {
    // The hook of the previous case closed the store, so each case starts by opening it again.
    reopen();
    ASSERT_TRUE(internals().withConn([](sqlite::Conn& c) {
      // The trigger is kept in the database file and survives reopening, hence IF NOT EXISTS in
      // case an earlier round left it there.
      return c.exec("CREATE TRIGGER IF NOT EXISTS fail_boom BEFORE INSERT ON versions WHEN NEW.key = 'boom' "
                    "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    }));
    const std::string data = "remote content " + tc.what;
    auto v = remoteVersion("b", "boom", data, hlc::Stamp{hlc::physicalNow() + 1000, 0, "p"}, {});
    bool hookRan = false;
    // Stays a success when no competing apply runs, so the check after the call holds for both
    // cases.
    Status competing;
    FaultHookGuard guard(*hooks_, [&](std::string_view point, const std::filesystem::path& subject) -> Status {
      // hookRan is set before the nested apply and Close, so if either reaches this hook again it
      // returns at once instead of recursing.
      if (point != "apply failed" || hookRan) return ok();
      hookRan = true;
      EXPECT_EQ(subject, internals().blobPath(v.VersionID));
      if (tc.competingApplyCommits) {
        // Dropping the trigger lets the competing apply commit. The outer one has already failed,
        // so its result doesn't change.
        EXPECT_TRUE(internals().withConn([](sqlite::Conn& c) { return c.exec("DROP TRIGGER fail_boom"); }));
        competing = applyWith(*s_, v, data);
      }
      // Closing inside the hook means that the cleanup which follows can't ask the database
      // whether the file has a row.
      EXPECT_TRUE(s_->Close());
      return ok();
    });
    auto st = applyWith(*s_, v, data);
    ASSERT_FALSE(st) << tc.what;
    // The caller must see the first cause, not an error about the closed store from the cleanup.
    EXPECT_EQ(st.error().message(), "injected failure") << tc.what;
    ASSERT_TRUE(hookRan) << tc.what;
    EXPECT_TRUE(competing) << tc.what << ": " << (competing ? "" : competing.error().message());
    reopen();
    EXPECT_EQ(tmpFiles(), 0u) << tc.what;
    // Row and file must agree: both absent when the apply ran alone, both present when the
    // competing one committed.
    EXPECT_EQ(*s_->HasVersion("b", "boom", v.VersionID), tc.competingApplyCommits) << tc.what;
    EXPECT_EQ(std::filesystem::exists(internals().blobPath(v.VersionID)), tc.competingApplyCommits) << tc.what;
    if (tc.competingApplyCommits) {
      EXPECT_EQ(content(*s_->GetVersion("b", "boom", v.VersionID)), data);
    }
    checkBlobsMatchRows();
  }
}

// Reading the current version and inserting its successor must be one step. If two puts saw the
// same current version, both would name it as predecessor and the history would fork.
TEST_F(SafetyTest, ConcurrentPutsOfOneKeyAlwaysChain) {
  // 8 threads with 12 puts each make 96 versions, so a proper chain has one root and 95 named
  // predecessors.
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = s_->PutVersion("b", "same", "", readerFromString(std::to_string(t) + ":" + std::to_string(i)));
        // Counted and checked after the join, since an ASSERT here would only leave the lambda and
        // not the test.
        if (!r) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(failures.load(), 0);
  auto vs = s_->ListVersions("b", "same");
  ASSERT_TRUE(vs);
  ASSERT_EQ(vs->size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(heads(*vs).size(), 1u);
  EXPECT_TRUE(s_->ListConflicts()->empty());
  // One linear chain: every version but the first names exactly one, and no version
  // is named twice.
  std::map<std::string, int> named;
  int roots = 0;
  for (const auto& v : *vs) {
    if (v.Predecessor.empty()) ++roots;
    ASSERT_LE(v.Predecessor.size(), 1u);
    for (const auto& p : v.Predecessor) ++named[p];
  }
  EXPECT_EQ(roots, 1);
  for (const auto& [id, n] : named) EXPECT_EQ(n, 1) << id;
  // With one root and no id named twice, this rules out gaps. For a, b after a, c after b, the map
  // holds a and b: two entries for three versions.
  EXPECT_EQ(named.size(), vs->size() - 1);
  checkBlobsMatchRows();
}

// Receiving a version that is already there is a success, so both threads must report ok although
// a single row is written.
TEST_F(SafetyTest, ConcurrentApplyOfOneVersionGivesOneRow) {
  for (int round = 0; round < 6; ++round) {
    // Length and letter change with the round, from 100000 times 'a' to 100005 times 'f', so
    // content from another round would be noticed.
    const std::string data(100000 + round, static_cast<char>('a' + round));
    auto v = remoteVersion("b", "k" + std::to_string(round), data, hlc::Stamp{1000 + round, 0, "p"}, {});
    // Releases both threads together to make their applies overlap.
    std::barrier sync(2);
    Status results[2];
    std::thread ts[2];
    for (int i = 0; i < 2; ++i) {
      ts[i] = std::thread([&, i] {
        sync.arrive_and_wait();
        results[i] = applyWith(*s_, v, data);
      });
    }
    for (auto& t : ts) t.join();
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // success.
    EXPECT_TRUE(results[0]) << results[0].error().message();
    EXPECT_TRUE(results[1]) << results[1].error().message();
    auto list = s_->ListVersions("b", v.Key);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
    EXPECT_EQ(content(*s_->GetCurrent("b", v.Key)), data);
  }
  EXPECT_EQ(tmpFiles(), 0u);
  checkBlobsMatchRows();
}

// Two threads meet here (or give up after a generous timeout, so a broken store
// fails the test instead of hanging it).
class Rendezvous {
 public:
  void arrive() {
    std::unique_lock lk(mu_);
    ++arrived_;
    cv_.notify_all();
    // The second thread finds the count at 2 and passes without waiting. The predicate also covers
    // spurious wakeups.
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return arrived_ >= 2; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Not reset after a meeting, so each object serves one pair of threads.
  int arrived_ = 0;
};

// A peer may send one version id with content other than another peer's (a bug, or
// the same id under two keys). Whatever the interleaving, the committed row and the
// blob file at its path must agree, and a committed blob is never replaced.
TEST_F(SafetyTest, ConcurrentAppliesOfOneIDWithDifferentContentKeepRowAndBlobTogether) {
  struct Case {
    std::string what;
    std::string key1, key2;
    bool secondByHash;  // the second apply has no reader: content held locally
  } cases[] = {
      {"same key", "k", "k", false},
      {"two keys", "k1", "k2", false},
      {"same key, one by hash", "k", "k", true},
  };
  // Runs on across the cases, from 0 to 17, so keys, stamps and contents don't repeat in the
  // shared store.
  int round = 0;
  for (const auto& tc : cases) {
    for (int rep = 0; rep < 6; ++rep, ++round) {
      const std::string data1(60000 + round, static_cast<char>('a' + round % 20));
      const std::string data2 = "other content " + std::to_string(round);
      // Gives the apply without a reader a local version to take its content from.
      if (tc.secondByHash) put("b", "held" + std::to_string(round), data2);
      const std::string key1 = tc.key1 + "-" + std::to_string(round), key2 = tc.key2 + "-" + std::to_string(round);
      auto v1 = remoteVersion("b", key1, data1, hlc::Stamp{1000 + round, 0, "p"}, {});
      auto v2 = remoteVersion("b", key2, data2, hlc::Stamp{1000 + round, 1, "q"}, {});
      // Forces the clash: two versions with different content now claim one id and so one blob
      // path.
      v2.VersionID = v1.VersionID;
      Rendezvous meet;
      // Each streamed apply waits at the end of its content, so both have verified
      // content in hand before either commits.
      auto meetingReader = [&meet](const std::string& data) -> Reader {
        auto inner = readerFromString(data);
        // Held through a pointer so that copies of the reader share the flag.
        auto met = std::make_shared<bool>(false);
        return [inner, met, &meet](char* b, size_t n) -> Result<size_t> {
          auto r = inner(b, n);
          // A read of 0 bytes marks the end of the content. A further read there must not arrive
          // again, or one thread would count as both.
          if (r && *r == 0 && !*met) {
            *met = true;
            meet.arrive();
          }
          return r;
        };
      };
      Status results[2];
      std::thread t1([&] {
        Reader r = meetingReader(data1);
        results[0] = s_->ApplyRemoteVersion(v1, &r);
      });
      std::thread t2([&] {
        if (tc.secondByHash) {
          // This side has no reader to wait in, so it meets the other thread just before its call.
          meet.arrive();
          results[1] = s_->ApplyRemoteVersion(v2, nullptr);
        } else {
          Reader r = meetingReader(data2);
          results[1] = s_->ApplyRemoteVersion(v2, &r);
        }
      });
      t1.join();
      t2.join();
      std::vector<std::pair<std::string, std::string>> rows;  // key, content hash
      ASSERT_TRUE(internals().withConn([&](sqlite::Conn& c) -> Status {
        auto q = c.prepare("SELECT key, content_hash FROM versions WHERE version_id = ?");
        q->args(v1.VersionID);
        while (q->step().value_or(false)) rows.emplace_back(q->colText(0), q->colText(1));
        return ok();
      }));
      // Whichever apply won, the id must have exactly one row.
      ASSERT_EQ(rows.size(), 1u) << tc.what;
      auto f = internals().openBlob(v1.VersionID);
      ASSERT_TRUE(f) << tc.what;
      // Fails if the loser's file replaced the winner's, or if the row was written for the content
      // that lost.
      EXPECT_EQ(sha256Hex(f->readAll().value_or("")), rows[0].second) << tc.what << " round " << round;
      // For the same key, the later apply finds the version present and succeeds. For two keys,
      // the id belongs to the first to commit and the other must be refused.
      if (key1 == key2) {
        EXPECT_TRUE(results[0]) << tc.what << ": " << results[0].error().message();
        EXPECT_TRUE(results[1]) << tc.what << ": " << results[1].error().message();
      } else {
        // If the row carries key1, the first apply won and index 1 failed; otherwise index 0 did.
        // 1 - failed is then the winner.
        const int failed = rows[0].first == key1 ? 1 : 0;
        EXPECT_TRUE(results[1 - failed]) << tc.what;
        ASSERT_FALSE(results[failed]) << tc.what;
        EXPECT_NE(results[failed].error().message().find("already used by another object"), std::string::npos)
            << results[failed].error().message();
      }
    }
  }
  EXPECT_EQ(tmpFiles(), 0u);
  checkBlobsMatchRows();
}

TEST_F(SafetyTest, CloseWhileOperationsRunFailsThemCleanly) {
  std::atomic<bool> stop{false};
  std::atomic<int> okCount{0}, closedCount{0}, otherCount{0};
  std::mutex mu;
  std::map<std::string, std::string> committed;  // version id → hash
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        // Two puts and then a read, each thread on its own key, so by the first read the key has
        // normally been written.
        Result<Version> r = (i % 3 == 2) ? s_->GetCurrent("b", "k" + std::to_string(t))
                                         : s_->PutVersion("b", "k" + std::to_string(t), "",
                                                          readerFromString(std::string(20000 + i, 'z')));
        if (r) {
          ++okCount;
          std::lock_guard lk(mu);
          // Whatever the store reported as a success goes in here and must still be readable after
          // the close.
          committed[r->VersionID] = r->ContentHash;
        } else if (r.error().is(ErrClosed) || r.error().is(ErrNoSuchKey)) {
          ++closedCount;
          // ErrNoSuchKey alone doesn't end the loop; a closed store does.
          if (r.error().is(ErrClosed) && s_->closed()) break;
        } else {
          ++otherCount;
          ADD_FAILURE() << r.error().message();
        }
      }
    });
  }
  // Wait for some writes to commit first (a writer's failure must not leave this
  // waiting for ever).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Writers keep looping until stop is set, so after ten successes Close meets operations still
  // under way.
  while (okCount.load() < 10 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(okCount.load(), 10);
  ASSERT_TRUE(s_->Close());
  stop = true;
  // After the join no thread writes to committed, so it is read below without the lock.
  for (auto& t : ts) t.join();
  EXPECT_EQ(otherCount.load(), 0);
  // Checked before reopen(), because opening empties tmp/ and would hide a leftover.
  EXPECT_EQ(tmpFiles(), 0u);
  reopen();
  for (const auto& [id, hash] : committed) {
    auto f = internals().openBlob(id);
    ASSERT_TRUE(f) << id;
    EXPECT_EQ(sha256Hex(f->readAll().value()), hash);
  }
  checkBlobsMatchRows();
}

TEST_F(SafetyTest, KilledInTheMiddleOfPutsReopensIntact) {
  ASSERT_TRUE(s_->Close());
  // The helper opens the same directory, and SQLite connections must not be carried across a fork,
  // so the store is gone before the child exists.
  s_.reset();
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child turns the pipe into its standard output and becomes the helper. If exec fails it
  // exits with 127, the pipe closes without a report and the count check below fails.
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    ::execl(KIVO_CRASH_HELPER, KIVO_CRASH_HELPER, dir_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  // Read the helper's reports with a deadline: a helper that hangs fails the test
  // instead of holding it.
  std::vector<std::array<std::string, 3>> reported;
  // Holds the unfinished line between reads, since a read may end in the middle of a report.
  std::string pending;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (reported.size() < 24) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{pipefd[0], POLLIN, 0};
    // Waits for the time left rather than a fixed step. A timeout gives 0 and an error a negative
    // value; both end the loop.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    // End of file arrives when the helper ends, because the parent closed its own copy of the
    // write end; with that still open, only the deadline would stop the wait.
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    // Takes whole lines and keeps the rest: "a b c\nd e" yields one report and leaves "d e" for
    // the next read.
    for (std::size_t nl; reported.size() < 24 && (nl = pending.find('\n')) != std::string::npos;) {
      char id[64], key[64], hash[80];
      // Each width is one less than its buffer, for the terminating zero; a SHA-256 in hex has 64
      // characters and fits. Lines without three fields are skipped.
      if (std::sscanf(pending.substr(0, nl).c_str(), "%63s %63s %79s", id, key, hash) == 3)
        reported.push_back({id, key, hash});
      pending.erase(0, nl + 1);
    }
  }
  ::kill(pid, SIGKILL);
  // Waiting for the child also makes sure it is gone before the directory is opened again.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipefd[0]);
  ASSERT_EQ(reported.size(), 24u) << "helper ended early";
  // Shows that the signal ended the helper while it was still running; a helper that had finished
  // by itself would give an exit status instead.
  ASSERT_TRUE(WIFSIGNALED(status));

  reopen();
  EXPECT_EQ(tmpFiles(), 0u);
  ASSERT_TRUE(internals().withConn([](sqlite::Conn& c) -> Status {
    // SQLite answers with the single row "ok" when it finds no damage.
    auto q = c.prepare("PRAGMA integrity_check");
    EXPECT_TRUE(q->step().value_or(false));
    EXPECT_EQ(q->colText(0), "ok");
    return ok();
  }));
  // Each report counts as a promise: a version announced before the kill must have its row, its
  // hash and its full content.
  for (const auto& [id, key, hash] : reported) {
    auto v = s_->GetVersion("b", key, id);
    ASSERT_TRUE(v) << id;
    EXPECT_EQ(v->ContentHash, hash);
    auto f = s_->Open(*v);
    ASSERT_TRUE(f) << id;
    EXPECT_EQ(sha256Hex(f->readAll().value()), hash) << id;
  }
  checkBlobsMatchRows(/*allowOrphans=*/true);
}

}  // namespace
}  // namespace kivo::store::testing

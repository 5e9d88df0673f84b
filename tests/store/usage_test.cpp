// The bucket usage counters against a full scan of the rows, after every step of a run
// of mixed writes: local and replicated puts, delete markers, conflicts and their
// resolution, copies, purges (of history, of a current version, from a peer),
// retention, bucket deletion and the purge of a deleted bucket; and the counters a
// data directory of an earlier release gets at its first open. The version id cells
// (cells.hpp) are checked alongside.
#include <map>

#include "cells.hpp"
#include "remote.hpp"

namespace kivo::store::testing {
namespace {

// The usage of every bucket, counted from the version and current rows.
std::map<std::string, BucketUsage> scanUsage(Store& s) {
  std::map<std::string, BucketUsage> out;
  auto st = Internals(s).withConn([&](sqlite::Conn& c) -> Status {
    auto v = c.prepare("SELECT bucket, deleted, size FROM versions");
    while (v->step().value_or(false)) {
      auto& u = out[v->colText(0)];
      u.BucketID = v->colText(0);
      if (v->colInt(1) != 0) {
        ++u.DeleteMarkers;
      } else {
        ++u.Versions;
        u.VersionBytes += v->colInt(2);
      }
    }
    auto o = c.prepare(
        "SELECT c.bucket, v.size FROM current c JOIN versions v ON v.bucket = c.bucket AND v.key = c.key "
        "AND v.version_id = c.version_id WHERE v.deleted = 0");
    while (o->step().value_or(false)) {
      auto& u = out[o->colText(0)];
      ++u.Objects;
      u.ObjectBytes += o->colInt(1);
    }
    auto b = c.prepare("SELECT bucket_id FROM buckets WHERE deleted = 1");
    while (b->step().value_or(false)) {
      if (auto it = out.find(b->colText(0)); it != out.end()) it->second.Deleted = true;
    }
    return ok();
  });
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

// The counters, without the rows of buckets that hold nothing any more.
std::map<std::string, BucketUsage> counted(Store& s) {
  std::map<std::string, BucketUsage> out;
  auto rows = s.ListBucketUsage();
  EXPECT_TRUE(rows) << rows.error().message();
  for (auto& u : rows.value_or(std::vector<BucketUsage>{})) {
    if (u.Versions != 0 || u.DeleteMarkers != 0 || u.Objects != 0 || u.ObjectBytes != 0 || u.VersionBytes != 0)
      out[u.BucketID] = u;
  }
  return out;
}

// The reclaimable figure as it was computed before the counters: a join over every row.
std::int64_t scanReclaimable(Store& s) {
  std::int64_t total = -1;
  (void)Internals(s).withConn([&](sqlite::Conn& c) -> Status {
    auto q = c.prepare(
        "SELECT COALESCE(SUM(v.size), 0) FROM versions v "
        "LEFT JOIN current c ON c.bucket = v.bucket AND c.key = v.key AND c.version_id = v.version_id "
        "LEFT JOIN buckets b ON b.bucket_id = v.bucket WHERE v.deleted = 0 AND (c.version_id IS NULL OR b.deleted = 1)");
    if (q->step().value_or(false)) total = q->colInt(0);
    return ok();
  });
  return total;
}

class UsageTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(s_->CreateBucket("b", "b"));
    ASSERT_TRUE(s_->CreateBucket("o", "o"));
  }
  hlc::Stamp peerStamp(const Version& after) {
    auto st = *hlc::Parse(after.HLC);
    st.WallMs += 1;
    st.NodeID = "node-b";
    return st;
  }
};

TEST_F(UsageTest, CountersEqualAFullScanAfterEveryKindOfWrite) {
  Version a1, a2, peerA, c1, m1;
  std::map<std::string, Version> kept;
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"put", [&] { a1 = put("b", "a", "12345"); }},
      {"overwrite", [&] { a2 = put("b", "a", "123"); }},
      {"put other bucket", [&] { kept["o/x"] = put("o", "x", "xxxxxxx"); }},
      {"delete marker", [&] {
         c1 = put("b", "c", "cc");
         m1 = s_->DeleteObject("b", "c").value();
       }},
      {"write over a delete marker", [&] { put("b", "c", "cccc"); }},
      {"replicated concurrent version: a conflict", [&] {
         peerA = remoteVersion("b", "a", "from-the-peer", peerStamp(a2), {a1.VersionID});
         ASSERT_TRUE(applyWith(*s_, peerA, "from-the-peer"));
         ASSERT_EQ(s_->ListConflicts()->size(), 1u);
       }},
      {"replicated new key", [&] {
         auto v = remoteVersion("b", "r", "remote", peerStamp(a2), {});
         ASSERT_TRUE(applyWith(*s_, v, "remote"));
         ASSERT_TRUE(applyWith(*s_, v, "remote"));  // a repeated apply changes nothing
       }},
      {"replicated delete marker", [&] {
         auto cur = s_->GetCurrent("b", "r").value();
         auto m = remoteVersion("b", "r", "", peerStamp(cur), {cur.VersionID}, true);
         ASSERT_TRUE(s_->ApplyRemoteVersion(m, nullptr));
       }},
      {"resolve the conflict", [&] { ASSERT_TRUE(s_->Resolve("b", "a", a2.VersionID)); }},
      {"copy (restore an old version)", [&] { ASSERT_TRUE(s_->CopyVersion(a1, "b", "a", "")); }},
      {"purge history", [&] { ASSERT_TRUE(s_->PurgeVersion("b", "a", a1.VersionID)); }},
      {"purge the current version", [&] {
         auto cur = s_->GetCurrent("b", "a").value();
         ASSERT_TRUE(s_->PurgeVersion("b", "a", cur.VersionID));
       }},
      {"purge a delete marker", [&] { ASSERT_TRUE(s_->PurgeVersion("b", "c", m1.VersionID)); }},
      {"purge from a peer", [&] {
         PurgeRecord r{"b", "c", c1.VersionID, peerStamp(a2).Encode(), "node-b", c1.Predecessor};
         ASSERT_TRUE(*s_->ApplyRemotePurge(r));
       }},
      {"retention", [&] {
         for (int i = 0; i < 4; ++i) put("b", "hist", std::string(static_cast<std::size_t>(10 + i), 'h'));
         RetentionRule rule;
         rule.MaxNoncurrent = 1;
         rule.ExpiredMarkers = true;
         const auto now = hlc::Parse(s_->GetCurrent("b", "hist")->HLC)->WallMs;
         EXPECT_GE(*s_->ApplyRetention(rule, now), 2);
       }},
      {"delete a bucket", [&] { ASSERT_TRUE(s_->DeleteBucket("o")); }},
      {"purge the deleted bucket", [&] {
         const auto now = hlc::Parse(s_->GetCurrent("b", "hist")->HLC)->WallMs;
         EXPECT_EQ(*s_->PurgeDeletedBuckets(now + 60'000), 1);
       }},
      {"reopen", [&] { reopen(); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    EXPECT_EQ(counted(*s_), scanUsage(*s_));
    EXPECT_EQ(*s_->ReclaimableBytes(), scanReclaimable(*s_));
    // The version id cells are kept by the same kind of triggers.
    EXPECT_EQ(storedCells(*s_), scannedCells(*s_));
  }
  // The purged bucket left nothing behind; b still holds its keys.
  EXPECT_EQ(counted(*s_).count("o"), 0u);
  EXPECT_GT(counted(*s_).at("b").Objects, 0);
}

// A data directory of an earlier release (see durability_test.cpp for its content) gets
// its counters at the first open.
TEST(UsageMigration, CountedOnceForAnEarlierReleasesData) {
  const auto dir = makeTempDir();
  std::filesystem::copy(std::filesystem::path(KIVO_STORE_FIXTURES) / "schema4", dir,
                        std::filesystem::copy_options::recursive);
  auto opened = Store::Open(Options{dir.string(), "fixture-node"});
  ASSERT_TRUE(opened) << opened.error().message();
  Store& s = **opened;
  const std::string photos = *s.BucketIDByName("photos"), documents = *s.BucketIDByName("documents"),
                    music = *s.BucketIDByName("music");
  auto usage = counted(s);
  EXPECT_EQ(usage, scanUsage(s));
  EXPECT_EQ(usage[photos].Objects, 1);
  EXPECT_EQ(usage[photos].ObjectBytes, 6);  // "second"
  EXPECT_EQ(usage[photos].Versions, 2);
  EXPECT_EQ(usage[photos].VersionBytes, 11);  // "first", "second"
  EXPECT_EQ(usage[documents].Objects, 0);
  EXPECT_EQ(usage[documents].DeleteMarkers, 1);
  EXPECT_EQ(usage[documents].VersionBytes, 3);
  EXPECT_EQ(usage[music].ObjectBytes, 3000);
  EXPECT_EQ(*s.ReclaimableBytes(), 5 + 3);
  EXPECT_EQ(storedCells(s), scannedCells(s));
  EXPECT_FALSE(storedCells(s).empty());
  (void)s.Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kivo::store::testing

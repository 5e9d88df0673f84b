// Permanent version deletes: the heads and current pointer after each shape of purge,
// the records that keep a version gone, and blob files freed only once unreferenced,
// also across a crash between the commit and the unlink.
#include <algorithm>
#include <filesystem>

#include "remote.hpp"

namespace kivo::store::testing {
namespace {

class PurgeTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(s_->CreateBucket("b", "b"));
    s_->SetPurgeHook([this](const PurgeRecord& r) { records_.push_back(r); });
  }
  bool conflicted(Store& st, std::string_view key) {
    bool c = false;
    (void)Internals(st).withConn([&](sqlite::Conn& conn) -> Status {
      auto s = conn.prepare("SELECT conflicted FROM current WHERE bucket = 'b' AND key = ?");
      s->args(key);
      if (s->step().value_or(false)) c = s->colInt(0) != 0;
      return ok();
    });
    return c;
  }
  std::vector<std::string> ids(Store& st, std::string_view key) {
    std::vector<std::string> out;
    if (auto vs = st.ListVersions("b", key))
      for (const auto& v : *vs) out.push_back(v.VersionID);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<PurgeRecord> records_;
};

// Each shape: the versions a key is given (in order), which one is purged, and the
// current version and conflict flag afterwards (-1: the key is gone).
TEST_F(PurgeTest, HeadsAndCurrentAfterEachShapeOfPurge) {
  enum Step { Put, Marker, PeerOnFirst };
  struct Shape {
    const char* name;
    std::vector<Step> steps;
    int purge;    // index into the versions made
    int current;  // index of the current version afterwards, -1 for none
    bool conflictedAfter;
  };
  const std::vector<Shape> shapes = {
      {"the current version", {Put, Put}, 1, 0, false},
      {"an old version", {Put, Put}, 0, 1, false},
      {"a version in the middle", {Put, Put, Put}, 1, 2, false},
      {"a delete marker", {Put, Marker}, 1, 0, false},
      {"the version under a marker", {Put, Marker}, 0, -1, false},
      {"one head of a conflict", {Put, Put, PeerOnFirst}, 2, 1, false},
      {"the other head of a conflict", {Put, Put, PeerOnFirst}, 1, 2, false},
      {"the base of a conflict", {Put, Put, PeerOnFirst}, 0, 2, true},
      {"the last version of a key", {Put}, 0, -1, false},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string key = std::string("k-") + shape.name;
    std::vector<Version> made;
    for (auto step : shape.steps) {
      if (step == Put) made.push_back(put("b", key, "data " + std::to_string(made.size())));
      if (step == Marker) made.push_back(s_->DeleteObject("b", key).value());
      if (step == PeerOnFirst) {
        auto last = *hlc::Parse(made.back().HLC);
        auto rv = remoteVersion("b", key, "peer", hlc::Stamp{last.WallMs + 5, 0, "peer"}, {made[0].VersionID});
        ASSERT_TRUE(applyWith(*s_, rv, "peer"));
        made.push_back(rv);
      }
    }
    records_.clear();
    const Version& target = made[static_cast<std::size_t>(shape.purge)];
    auto gone = s_->PurgeVersion("b", key, target.VersionID);
    ASSERT_TRUE(gone) << gone.error().message();
    EXPECT_EQ(gone->VersionID, target.VersionID);
    EXPECT_EQ(gone->Deleted, target.Deleted);

    auto cur = s_->GetCurrent("b", key);
    if (shape.current < 0) {
      EXPECT_TRUE(cur.error().is(ErrNoSuchKey));
    } else {
      ASSERT_TRUE(cur) << cur.error().message();
      EXPECT_EQ(cur->VersionID, made[static_cast<std::size_t>(shape.current)].VersionID);
    }
    EXPECT_EQ(conflicted(*s_, key), shape.conflictedAfter);
    EXPECT_TRUE(s_->GetVersion("b", key, target.VersionID).error().is(ErrNoSuchVersion));
    EXPECT_FALSE(std::filesystem::exists(internals().blobPath(target.VersionID)));
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].VersionID, target.VersionID);
    EXPECT_EQ(records_[0].Predecessor, target.Predecessor);
    EXPECT_EQ(records_[0].AuthorNode, "node-a");

    // Never stored again, whoever offers it.
    EXPECT_TRUE(*s_->IsPurged(target.VersionID));
    EXPECT_TRUE(applyWith(*s_, target, "data").error().is(ErrPurged));
    EXPECT_TRUE(s_->MissingVersions("b", {{key, target.VersionID}})->empty());
    EXPECT_TRUE(s_->PurgeVersion("b", key, target.VersionID).error().is(ErrNoSuchVersion));
  }
  EXPECT_TRUE(s_->PurgeVersion("nope", "k", "x").error().is(ErrNoSuchBucket));
  EXPECT_EQ(tmpFiles(), 0u);
}

// Two keys with the same content have a file each: purging one leaves the other's.
// A crash between the commit and the unlink (the fault point stands for it) leaves an
// orphan file, which the next open removes; never a version without its blob.
TEST_F(PurgeTest, BlobFreedOnlyWhenUnreferencedAndCrashSafe) {
  auto hooks = std::make_shared<HookEnv>();
  env_ = hooks;
  reopen();
  auto a = put("b", "a", "same bytes");
  auto c = put("b", "c", "same bytes");
  ASSERT_EQ(a.ContentHash, c.ContentHash);
  ASSERT_TRUE(s_->PurgeVersion("b", "a", a.VersionID));
  EXPECT_FALSE(std::filesystem::exists(internals().blobPath(a.VersionID)));
  EXPECT_EQ(content(*s_->GetCurrent("b", "c")), "same bytes");
  EXPECT_TRUE(s_->HasContentHash(c.ContentHash));

  auto d = put("b", "d", "crash");
  hooks->set([](std::string_view point, const std::filesystem::path&) -> Status {
    return point == "purge unlink" ? fail(Error("crashed")) : ok();
  });
  ASSERT_TRUE(s_->PurgeVersion("b", "d", d.VersionID));
  hooks->set(nullptr);
  EXPECT_TRUE(std::filesystem::exists(internals().blobPath(d.VersionID)));  // the orphan
  reopen();
  EXPECT_FALSE(std::filesystem::exists(internals().blobPath(d.VersionID)));
  EXPECT_TRUE(*s_->IsPurged(d.VersionID));
  EXPECT_EQ(content(*s_->GetCurrent("b", "c")), "same bytes");
  EXPECT_EQ(blobFiles(), 1u);
}

// A purge on one node races a write on another that supersedes the purged version:
// whichever order each node sees the record and the write in, both end with the same
// versions, the same current one and no conflict. A record applied twice changes
// nothing, and the digests of equal nodes agree.
TEST_F(PurgeTest, PurgeRacingAWriteConvergesInEitherOrder) {
  const auto otherDir = makeTempDir();
  auto other = Store::Open(Options{otherDir.string(), "node-b", nullptr}).value();
  ASSERT_TRUE(other->CreateBucket("b", "b"));
  auto v1 = put("b", "k", "one");
  auto v2 = put("b", "k", "two");
  for (const auto& v : {v1, v2}) ASSERT_TRUE(applyWith(*other, v, content(v)));

  // A purges v2; B meanwhile writes v3 over v2.
  ASSERT_TRUE(s_->PurgeVersion("b", "k", v2.VersionID));
  auto v3 = other->PutVersion("b", "k", "text/plain", readerFromString("three")).value();
  ASSERT_EQ(v3.Predecessor, std::vector<std::string>{v2.VersionID});

  // A gets the write after the purge; B gets the record after the write.
  ASSERT_TRUE(applyWith(*s_, v3, "three"));
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_TRUE(*other->ApplyRemotePurge(records_[0]));
  EXPECT_FALSE(*other->ApplyRemotePurge(records_[0]));

  for (Store* st : {s_.get(), other.get()}) {
    SCOPED_TRACE(st->NodeID());
    EXPECT_EQ(ids(*st, "k"), ids(*s_, "k"));
    EXPECT_EQ(st->GetCurrent("b", "k")->VersionID, v3.VersionID);
    EXPECT_FALSE(conflicted(*st, "k"));  // v1 stays superseded through the purged v2
    auto digests = [](Store& x) {
      std::string out;
      auto ds = x.VersionDigest("b").value();
      for (const auto& d : ds) out += d.Shard + ":" + d.Digest + ";";
      return out;
    };
    EXPECT_EQ(digests(*st), digests(*s_));
    EXPECT_EQ(st->PurgeDigestOf("b")->Digest, s_->PurgeDigestOf("b")->Digest);
    EXPECT_EQ(st->PurgeDigestOf("b")->Count, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(Internals(*other).blobPath(v2.VersionID)));
  EXPECT_EQ(ids(*s_, "k"), (std::vector<std::string>{std::min(v1.VersionID, v3.VersionID),
                                                      std::max(v1.VersionID, v3.VersionID)}));
  auto listed = other->ListPurgesPage("b", "", 10).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].VersionID, v2.VersionID);

  // A record naming an id that another object holds is refused and removes nothing.
  PurgeRecord wrong = records_[0];
  wrong.VersionID = v1.VersionID;
  wrong.Key = "elsewhere";
  EXPECT_FALSE(other->ApplyRemotePurge(wrong));
  EXPECT_TRUE(*other->HasVersion("b", "k", v1.VersionID));
  (void)other->Close();
  std::error_code ec;
  std::filesystem::remove_all(otherDir, ec);
}

// The S3 bucket delete's rule: any version or delete marker keeps the bucket.
TEST_F(PurgeTest, DeleteBucketIfEmpty) {
  auto v = put("b", "k", "x");
  EXPECT_TRUE(s_->DeleteBucketIfEmpty("b").error().is(ErrBucketNotEmpty));
  auto m = s_->DeleteObject("b", "k").value();
  EXPECT_TRUE(s_->DeleteBucketIfEmpty("b").error().is(ErrBucketNotEmpty));
  ASSERT_TRUE(s_->PurgeVersion("b", "k", v.VersionID));
  ASSERT_TRUE(s_->PurgeVersion("b", "k", m.VersionID));
  EXPECT_TRUE(s_->DeleteBucketIfEmpty("b"));
  EXPECT_TRUE(s_->DeleteBucketIfEmpty("b").error().is(ErrNoSuchBucket));
}

// A deleted bucket's versions stay through the grace period and then go with their
// blobs; the reclaimable figure counts history and deleted buckets until they go.
TEST_F(PurgeTest, DeletedBucketsPurgedAfterTheGracePeriod) {
  ASSERT_TRUE(s_->CreateBucket("gone", "gone"));
  auto v1 = put("gone", "k", "12345");
  auto v2 = put("gone", "k", "123");
  put("b", "kept", "1234567");
  put("b", "kept", "12");
  EXPECT_EQ(*s_->ReclaimableBytes(), 5 + 7);  // the histories
  ASSERT_TRUE(s_->DeleteBucket("gone"));
  EXPECT_EQ(*s_->ReclaimableBytes(), 5 + 3 + 7);  // and all of the deleted bucket
  const std::int64_t now = hlc::Parse(v2.HLC)->WallMs;
  EXPECT_EQ(*s_->PurgeDeletedBuckets(now - 30LL * 24 * 3600 * 1000), 0);  // within the grace period
  EXPECT_TRUE(std::filesystem::exists(internals().blobPath(v1.VersionID)));
  EXPECT_EQ(*s_->PurgeDeletedBuckets(now + 60'000), 2);
  for (const auto& v : {v1, v2}) {
    EXPECT_FALSE(std::filesystem::exists(internals().blobPath(v.VersionID)));
    EXPECT_TRUE(*s_->IsPurged(v.VersionID));
  }
  EXPECT_EQ(*s_->ReclaimableBytes(), 7);
  EXPECT_EQ(blobFiles(), 2u);
  EXPECT_EQ(*s_->PurgeDeletedBuckets(now + 60'000), 0);
}

// Retention on three nodes holding the same versions (one writer, two peers that got
// them as remote versions): the same rule at the same time leaves the same sets, never
// touches a head, drops lone delete markers, and records every removal.
TEST_F(PurgeTest, RetentionLeavesTheSameSetOnEveryNode) {
  std::vector<std::shared_ptr<Store>> peers;
  std::vector<std::filesystem::path> dirs;
  for (const char* id : {"node-b", "node-c"}) {
    dirs.push_back(makeTempDir());
    peers.push_back(Store::Open(Options{dirs.back().string(), id, nullptr}).value());
    ASSERT_TRUE(peers.back()->CreateBucket("b", "b"));
  }
  std::vector<Version> made;
  for (int i = 0; i < 5; ++i) made.push_back(put("b", "hist", "v" + std::to_string(i)));
  made.push_back(put("b", "single", "only"));
  // A delete marker whose object's versions are long gone: it hides nothing.
  auto lone = remoteVersion("b", "lone", "", *hlc::Parse(made.back().HLC), {}, true);
  ASSERT_TRUE(s_->ApplyRemoteVersion(lone, nullptr));
  for (auto& p : peers) {
    for (const auto& v : made) ASSERT_TRUE(applyWith(*p, v, content(v)));
    ASSERT_TRUE(p->ApplyRemoteVersion(lone, nullptr));
  }

  const std::int64_t now = hlc::Parse(made.back().HLC)->WallMs;
  RetentionRule rule;
  rule.MaxNoncurrent = 2;
  rule.ExpiredMarkers = true;
  EXPECT_EQ(*s_->ApplyRetention(RetentionRule{}, now), 0);  // the default keeps everything
  std::vector<std::int64_t> removed;
  for (Store* st : {s_.get(), peers[0].get(), peers[1].get()}) removed.push_back(*st->ApplyRetention(rule, now));
  EXPECT_EQ(removed, (std::vector<std::int64_t>{3, 3, 3}));  // the 2 oldest of hist, the lone marker
  for (Store* st : {s_.get(), peers[0].get(), peers[1].get()}) {
    SCOPED_TRACE(st->NodeID());
    EXPECT_EQ(ids(*st, "hist"), ids(*s_, "hist"));
    EXPECT_EQ(ids(*st, "hist").size(), 3u);
    EXPECT_EQ(st->GetCurrent("b", "hist")->VersionID, made[4].VersionID);
    EXPECT_TRUE(st->ListVersions("b", "lone").error().is(ErrNoSuchKey));
    EXPECT_EQ(ids(*st, "single").size(), 1u);
    EXPECT_EQ(st->PurgeDigestOf("b")->Digest, s_->PurgeDigestOf("b")->Digest);
  }
  EXPECT_EQ(records_.size(), 3u);
  EXPECT_FALSE(*s_->HasVersion("b", "hist", made[0].VersionID));
  EXPECT_TRUE(*s_->HasVersion("b", "hist", made[2].VersionID));

  // By age: a non-current version goes once it has been non-current for longer.
  RetentionRule days;
  days.NoncurrentDays = 1;
  EXPECT_EQ(*s_->ApplyRetention(days, now), 0);
  EXPECT_EQ(*s_->ApplyRetention(days, now + 2LL * 24 * 3600 * 1000), 2);
  EXPECT_EQ(ids(*s_, "hist"), std::vector<std::string>{made[4].VersionID});
  for (auto& p : peers) (void)p->Close();
  for (auto& d : dirs) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}

// A bucket's own rule: kept across name changes, carried by its record to a peer (a
// newer meta stamp replaces it, an older one does not), applied in that bucket only and
// ahead of the node's rule; cleared, the bucket follows the node's rule again.
TEST_F(PurgeTest, BucketRetentionTravelsWithTheBucketRecord) {
  ASSERT_TRUE(s_->CreateBucket("c", "c"));
  for (const char* b : {"b", "c"})
    for (int i = 0; i < 4; ++i) put(b, "k", std::string(b) + std::to_string(i));
  ASSERT_TRUE(s_->SetBucketMeta("c", "c", "", "", BucketRetention{std::nullopt, 1}));
  ASSERT_TRUE(s_->SetBucketMeta("c", "camera", "Camera", "cam"));  // rule unchanged
  auto records = s_->ListBucketRecords();
  ASSERT_TRUE(records);
  BucketRecord rec;
  for (const auto& r : *records)
    if (r.BucketID == "c") rec = r;
  EXPECT_EQ(rec.Retention, (BucketRetention{std::nullopt, 1}));
  auto listed = s_->ListBuckets();
  ASSERT_TRUE(listed);
  for (const auto& b : *listed) {
    const BucketRetention want = b.BucketID == "c" ? BucketRetention{std::nullopt, 1} : BucketRetention{};
    EXPECT_EQ(b.Retention, want) << b.BucketID;
  }

  const auto peerDir = makeTempDir();
  auto peer = Store::Open(Options{peerDir.string(), "node-b", nullptr}).value();
  ASSERT_TRUE(peer->ApplyRemoteBucket(rec));
  BucketRecord older = rec;
  older.MetaHLC = hlc::Stamp{hlc::Parse(rec.MetaHLC)->WallMs - 1, 0, "node-x"}.Encode();
  older.Retention = BucketRetention{5, std::nullopt};
  ASSERT_TRUE(peer->ApplyRemoteBucket(older));
  auto peerRecords = peer->ListBucketRecords();
  ASSERT_TRUE(peerRecords);
  for (const auto& r : *peerRecords) {
    if (r.BucketID == "c") {
      EXPECT_EQ(r.Retention, rec.Retention);
    }
  }
  (void)peer->Close();
  std::filesystem::remove_all(peerDir);

  const std::int64_t now = hlc::physicalNow();
  RetentionRule nodeRule;
  nodeRule.MaxNoncurrent = 2;
  nodeRule.ExpiredMarkers = true;
  EXPECT_EQ(*s_->ApplyRetention(RetentionRule{}, now), 2);  // only c has a rule: 4 - (1 + 1) go
  EXPECT_EQ(ids(*s_, "k").size(), 4u);                      // bucket b untouched
  EXPECT_EQ(s_->ListVersions("c", "k")->size(), 2u);
  EXPECT_EQ(*s_->ApplyRetention(nodeRule, now), 1);  // b follows the node's rule
  EXPECT_EQ(ids(*s_, "k").size(), 3u);
  ASSERT_TRUE(s_->SetBucketMeta("c", "camera", "Camera", "cam", BucketRetention{}));
  listed = s_->ListBuckets();
  ASSERT_TRUE(listed);
  for (const auto& b : *listed) EXPECT_TRUE(b.Retention.empty());
}

}  // namespace
}  // namespace kivo::store::testing

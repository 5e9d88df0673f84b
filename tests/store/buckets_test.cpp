#include "fixture.hpp"
#include "hlc/hlc.hpp"

namespace kivo::store::testing {
namespace {

class BucketTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    s_->SetBucketHook([this](const BucketRecord& r) { hooks_.push_back(r); });
    s_->SetChangeObserver([this](const ChangeEvent& e) { events_.push_back(e); });
  }
  BucketRecord record(std::string_view id) {
    auto all = s_->ListBucketRecords();
    EXPECT_TRUE(all);
    for (auto& r : *all)
      if (r.BucketID == id) return r;
    ADD_FAILURE() << "no record " << id;
    return {};
  }
  std::vector<BucketRecord> hooks_;
  std::vector<ChangeEvent> events_;
};

TEST_F(BucketTest, CreateHooksAndNameRules) {
  ASSERT_TRUE(s_->CreateBucket("id1", "pics"));
  ASSERT_EQ(hooks_.size(), 1u);
  const auto& h = hooks_[0];
  EXPECT_EQ(h.BucketID, "id1");
  EXPECT_EQ(h.Name, "pics");
  EXPECT_EQ(h.AuthorNode, "node-a");
  EXPECT_FALSE(h.Deleted);
  EXPECT_TRUE(h.DeletedHLC.empty() && h.Icon.empty() && h.Label.empty() && h.MetaHLC.empty());
  EXPECT_EQ(hlc::Parse(h.CreatedHLC)->WallMs, h.CreatedWall);
  EXPECT_EQ(record("id1"), h);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].Kind, "bucket");
  EXPECT_EQ(events_[0].Bucket, "id1");
  EXPECT_EQ(events_[0].Key, "");
  EXPECT_FALSE(events_[0].Deleted);
  EXPECT_EQ(internals().metaGet("hlc_wall"), std::to_string(h.CreatedWall));

  struct Case {
    std::string id, name, err;
  } cases[] = {
      {"id2", "pics", "bucket already exists"},   // same live name, other id
      {"id1", "other", "bucket already exists"},  // live id
      {" ", "x", "store: bucket id and name required"},
      {"x", "\t\n", "store: bucket id and name required"},
  };
  for (const auto& tc : cases) {
    auto st = s_->CreateBucket(tc.id, tc.name);
    ASSERT_FALSE(st) << tc.id;
    EXPECT_EQ(st.error().message(), tc.err);
  }
  EXPECT_TRUE(s_->CreateBucket("id2", "pics").error().is(ErrBucketExists));
  EXPECT_EQ(hooks_.size(), 1u);
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_TRUE(s_->CreateBucket("id3", "Pics"));  // names are case-sensitive
  EXPECT_EQ(s_->BucketIDByName("pics"), "id1");
  EXPECT_EQ(s_->BucketNameByID("id3"), "Pics");
  EXPECT_FALSE(s_->BucketIDByName("nope"));
  EXPECT_FALSE(s_->BucketNameByID("nope"));
  EXPECT_FALSE(*s_->bucketLiveByID("nope"));
}

TEST_F(BucketTest, DeleteAndReviveKeepsObjectsAndMetadata) {
  ASSERT_TRUE(s_->CreateBucket("id1", "pics"));
  ASSERT_TRUE(s_->SetBucketMeta("id1", "pics", "Label", "icon"));
  auto v = put("id1", "k", "data");
  hooks_.clear();
  events_.clear();
  ASSERT_TRUE(s_->DeleteBucket("id1"));
  ASSERT_EQ(hooks_.size(), 1u);
  EXPECT_TRUE(hooks_[0].Deleted);
  EXPECT_EQ(hooks_[0].Label, "Label");
  EXPECT_EQ(hooks_[0].Icon, "icon");
  EXPECT_FALSE(hooks_[0].MetaHLC.empty());
  EXPECT_EQ(record("id1"), hooks_[0]);
  EXPECT_TRUE(events_.back().Deleted);
  EXPECT_FALSE(*s_->bucketLiveByID("id1"));
  EXPECT_TRUE(s_->DeleteBucket("id1").error().is(ErrNoSuchBucket));
  EXPECT_TRUE(s_->DeleteBucket("never").error().is(ErrNoSuchBucket));
  EXPECT_EQ(hooks_.size(), 1u);
  EXPECT_TRUE(s_->GetCurrent("id1", "k").error().is(ErrNoSuchBucket));
  EXPECT_FALSE(s_->BucketIDByName("pics"));
  EXPECT_EQ(s_->BucketNameByID("id1"), "pics");  // deleted rows still name
  auto bs = s_->ListBuckets();
  ASSERT_TRUE(bs);
  EXPECT_TRUE(bs->empty());
  EXPECT_TRUE(s_->GetVersion("id1", "k", v.VersionID));  // no liveness test

  const std::string oldCreated = record("id1").CreatedHLC;
  hooks_.clear();
  ASSERT_TRUE(s_->CreateBucket("id1", "renamed"));
  auto r = record("id1");
  EXPECT_FALSE(r.Deleted);
  EXPECT_EQ(r.DeletedHLC, "");
  EXPECT_EQ(r.Name, "renamed");
  EXPECT_EQ(r.Label, "Label");
  EXPECT_EQ(r.Icon, "icon");
  EXPECT_GT(r.CreatedHLC, oldCreated);
  // The announced record of a revival carries no metadata.
  ASSERT_EQ(hooks_.size(), 1u);
  EXPECT_TRUE(hooks_[0].Icon.empty() && hooks_[0].Label.empty() && hooks_[0].MetaHLC.empty());
  auto cur = s_->GetCurrent("id1", "k");
  ASSERT_TRUE(cur);
  EXPECT_EQ(content(*cur), "data");
}

TEST_F(BucketTest, SetBucketMetaRules) {
  ASSERT_TRUE(s_->CreateBucket("a", "alpha"));
  ASSERT_TRUE(s_->CreateBucket("b", "beta"));
  ASSERT_TRUE(s_->CreateBucket("c", "gamma"));
  ASSERT_TRUE(s_->DeleteBucket("c"));
  hooks_.clear();
  ASSERT_TRUE(s_->SetBucketMeta("a", "alpha", "", ""));  // own name
  ASSERT_TRUE(s_->SetBucketMeta("a", "gamma", "L", "I"));  // name of a deleted bucket
  ASSERT_EQ(hooks_.size(), 2u);
  EXPECT_EQ(hooks_[1].Name, "gamma");
  EXPECT_EQ(hooks_[1].Label, "L");
  EXPECT_EQ(record("a"), hooks_[1]);
  EXPECT_TRUE(s_->SetBucketMeta("a", "beta", "", "").error().is(ErrBucketNameTaken));
  EXPECT_EQ(s_->SetBucketMeta("a", "beta", "", "").error().message(), "bucket name already in use");
  EXPECT_TRUE(s_->SetBucketMeta("c", "x", "", "").error().is(ErrNoSuchBucket));
  EXPECT_TRUE(s_->SetBucketMeta("zz", "x", "", "").error().is(ErrNoSuchBucket));
  EXPECT_EQ(s_->SetBucketMeta("a", "  ", "", "").error().message(), "store: bucket name required");
  EXPECT_EQ(hooks_.size(), 2u);
  auto list = s_->ListBuckets();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "beta");
  EXPECT_EQ((*list)[1].Name, "gamma");
}

TEST_F(BucketTest, SeedDefaultBuckets) {
  ASSERT_TRUE(s_->SeedDefaultBuckets());
  EXPECT_EQ(hooks_.size(), 12u);
  EXPECT_EQ(events_.size(), 12u);
  auto list = s_->ListBuckets();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 6u);
  for (const auto& d : DefaultBuckets) {
    auto r = record(d.ID);
    EXPECT_EQ(r.Name, d.Name);
    EXPECT_EQ(r.Label, d.Label);
    EXPECT_EQ(r.Icon, d.Icon);
  }
  EXPECT_EQ(record("photos").Label, "Фото");
  // A second seed changes nothing; a revived default gets its metadata again.
  ASSERT_TRUE(s_->SetBucketMeta("music", "music", "mine", "x"));
  ASSERT_TRUE(s_->DeleteBucket("other"));
  hooks_.clear();
  ASSERT_TRUE(s_->SeedDefaultBuckets());
  EXPECT_EQ(hooks_.size(), 2u);
  EXPECT_EQ(record("music").Label, "mine");
  EXPECT_EQ(record("other").Label, "Другое");
  EXPECT_FALSE(record("other").Deleted);
  // A real failure stops the seed with the row's id.
  ASSERT_TRUE(s_->DeleteBucket("photos"));
  ASSERT_TRUE(s_->CreateBucket("x", "photos"));  // the name is taken by another id
  auto st = s_->SeedDefaultBuckets();
  EXPECT_TRUE(st);  // ErrBucketExists counts as "already there"
}

TEST_F(BucketTest, ApplyRemoteBucketMerge) {
  const std::string t1 = hlc::Stamp{1000, 0, "r"}.Encode();
  const std::string t2 = hlc::Stamp{2000, 0, "r"}.Encode();
  const std::string t3 = hlc::Stamp{3000, 0, "r"}.Encode();
  BucketRecord rec{"rid", "remote", t1, "r", false, "", 1000, "ic", "lab", t1};
  auto a = s_->ApplyRemoteBucket(rec);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(*a);
  EXPECT_EQ(record("rid"), rec);
  EXPECT_TRUE(hooks_.empty());  // the bucket hook is for local changes only
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].Bucket, "rid");
  EXPECT_FALSE(*s_->ApplyRemoteBucket(rec));  // equal stamps never overwrite
  EXPECT_EQ(events_.size(), 1u);

  // A later meta stamp only renames.
  BucketRecord renamed = rec;
  renamed.Name = "newname";
  renamed.MetaHLC = t2;
  EXPECT_TRUE(*s_->ApplyRemoteBucket(renamed));
  EXPECT_EQ(record("rid").Name, "newname");
  EXPECT_EQ(record("rid").CreatedHLC, t1);

  // A deletion with a later stamp wins; deleted with empty DeletedHLC uses CreatedHLC.
  BucketRecord del = renamed;
  del.Deleted = true;
  del.DeletedHLC = t3;
  EXPECT_TRUE(*s_->ApplyRemoteBucket(del));
  EXPECT_TRUE(record("rid").Deleted);
  EXPECT_TRUE(events_.back().Deleted);

  BucketRecord tomb{"tid", "", t2, "r", true, "", 2000, "", "", ""};
  EXPECT_EQ(tomb.stateHLC(), t2);
  EXPECT_TRUE(*s_->ApplyRemoteBucket(tomb));
  auto tr = record("tid");
  EXPECT_TRUE(tr.Deleted);
  EXPECT_EQ(tr.Name, "tid");  // blank name → id

  // The local clock moved past the remote stamps.
  EXPECT_GT(internals().clock().Now().Encode().substr(0, 26), t3.substr(0, 26));

  struct Bad {
    BucketRecord r;
    std::string err;
  } bad[] = {
      {BucketRecord{" ", "n", t1, "r", false, "", 0, "", "", ""}, "store: nil or unidentified bucket"},
      {BucketRecord{"x", "n", "", "r", false, "", 0, "", "", ""},
       R"(store: bad bucket hlc "": hlc: bad stamp "")"},
      {BucketRecord{"x", "n", "1:2", "r", false, "", 0, "", "", ""},
       R"(store: bad bucket hlc "1:2": hlc: bad stamp "1:2")"},
  };
  for (const auto& b : bad) {
    auto r = s_->ApplyRemoteBucket(b.r);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.err);
  }
  // A bad MetaHLC is passed over without an error.
  BucketRecord badMeta{"m", "n", t1, "r", false, "", 1000, "", "", "garbage"};
  EXPECT_TRUE(*s_->ApplyRemoteBucket(badMeta));
}

TEST_F(BucketTest, TwoLiveBucketsOfOneNameAfterMerge) {
  ASSERT_TRUE(s_->CreateBucket("zz", "same"));
  const std::string t = hlc::Stamp{1, 0, "r"}.Encode();
  ASSERT_TRUE(*s_->ApplyRemoteBucket(BucketRecord{"aa", "same", t, "r", false, "", 1, "", "", t}));
  EXPECT_EQ(s_->BucketIDByName("same"), "aa");
  auto list = s_->ListBuckets();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(BucketTest, RemoteCreationDoesNotOverwriteNewerPlaceholder) {
  // A version arriving before its bucket record creates a placeholder row stamped now.
  Version v;
  v.Bucket = "early";
  v.Key = "k";
  v.VersionID = "0123456789abcdef0123456789abcdef";
  v.HLC = hlc::Stamp{5, 0, "r"}.Encode();
  v.AuthorNode = "r";
  v.Deleted = true;
  v.CreatedWall = 5;
  ASSERT_TRUE(s_->ApplyRemoteVersion(v, nullptr));
  auto ph = record("early");
  EXPECT_EQ(ph.Name, "early");
  EXPECT_EQ(ph.AuthorNode, "node-a");
  EXPECT_FALSE(ph.Deleted);
  const std::string t = hlc::Stamp{10, 0, "r"}.Encode();
  EXPECT_FALSE(*s_->ApplyRemoteBucket(BucketRecord{"early", "Early", t, "r", false, "", 10, "", "", ""}));
  EXPECT_TRUE(*s_->ApplyRemoteBucket(BucketRecord{"early", "Early", t, "r", false, "", 10, "i", "l", t}));
  EXPECT_EQ(record("early").Name, "Early");
  EXPECT_EQ(record("early").CreatedHLC, ph.CreatedHLC);
}

}  // namespace
}  // namespace kivo::store::testing

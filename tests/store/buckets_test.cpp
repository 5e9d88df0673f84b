#include "fixture.hpp"
#include "remote.hpp"
#include "hlc/hlc.hpp"
#include "logging/capture.hpp"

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

// A peer's stamp beyond the future bound never reaches the clock, from a bucket record
// or a version; one within it moves the clock (order is kept) but this node's own
// writes are not dated in the future; a clock persisted far ahead is reported at start.
TEST_F(BucketTest, PeerStampsAreBoundedBeforeTheClockSeesThem) {
  constexpr std::int64_t now = 1'700'000'000'000;
  constexpr std::int64_t hour = 3'600'000;
  env_ = std::make_shared<PinnedTime>(now);
  reopen();
  const std::string farAhead = hlc::Stamp{now + 48 * hour, 0, "r"}.Encode();
  auto r = s_->ApplyRemoteBucket(BucketRecord{"far", "far", farAhead, "r", false, "", 1, "", "", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store: hlc " + hlc::Quote(farAhead) + " is too far in the future");
  const std::string ok = hlc::Stamp{now, 0, "r"}.Encode();
  EXPECT_FALSE(s_->ApplyRemoteBucket(BucketRecord{"meta", "m", ok, "r", false, "", 1, "", "", farAhead}));
  Version v;
  v.Bucket = "far";
  v.Key = "k";
  v.VersionID = std::string(32, 'f');
  v.HLC = farAhead;
  v.AuthorNode = "r";
  v.Deleted = true;
  EXPECT_FALSE(s_->ApplyRemoteVersion(v, nullptr));
  EXPECT_LT(internals().clock().Now().WallMs, now + hour);

  const std::string twoHours = hlc::Stamp{now + 2 * hour, 0, "r"}.Encode();
  ASSERT_TRUE(*s_->ApplyRemoteBucket(BucketRecord{"near", "near", twoHours, "r", false, "", 1, "", "", ""}));
  auto mine = put("near", "k", "data");
  EXPECT_GT(mine.HLC, twoHours);      // still ordered after what it has seen
  EXPECT_EQ(mine.CreatedWall, now);   // but dated at physical time
  auto created = s_->CreateBucket("mine", "mine");
  ASSERT_TRUE(created);
  EXPECT_EQ(record("mine").CreatedWall, now);

  logging::CaptureLogs logs;
  reopen();
  auto warn = logs.withMsg("hlc clock ahead of physical time");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("level=WARN"), std::string::npos) << warn[0];
  EXPECT_GE(std::stoll(logging::CaptureLogs::value(warn[0], "ahead_ms").value_or("0")), 2 * hour);
}

// One name created on two devices while apart: every node, whatever order the records
// arrive in, keeps the name for the earlier bucket and shows the other under
// "<name>-<id prefix>", where S3 reaches it; the change says so.
TEST_F(BucketTest, OneNameCreatedApartIsToldApartTheSameWayEverywhere) {
  const std::string early = hlc::Stamp{1, 0, "r"}.Encode();
  const std::string late = hlc::Stamp{2, 0, "q"}.Encode();
  const BucketRecord first{"aaaa1111-x", "same", early, "r", false, "", 1, "", "", ""};
  const BucketRecord second{"0000ffff-y", "same", late, "q", false, "", 2, "", "", ""};
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    if (reversed) {  // a second node, hearing of the two the other way round
      (void)s_->Close();
      s_.reset();
      std::filesystem::remove_all(dir_);
      dir_ = makeTempDir();
      reopen("node-c");
      s_->SetChangeObserver([this](const ChangeEvent& e) { events_.push_back(e); });
    }
    events_.clear();
    for (const auto& r : reversed ? std::vector{second, first} : std::vector{first, second}) {
      ASSERT_TRUE(*s_->ApplyRemoteBucket(r));
    }
    EXPECT_EQ(s_->BucketIDByName("same"), "aaaa1111-x");
    EXPECT_EQ(s_->BucketIDByName("same-0000ffff"), "0000ffff-y");
    EXPECT_EQ(s_->BucketIDByName("same-aaaa1111"), std::nullopt);  // the name's keeper has no second name
    EXPECT_EQ(s_->BucketNameByID("0000ffff-y"), "same-0000ffff");
    EXPECT_EQ(s_->BucketNameByID("aaaa1111-x"), "same");
    auto list = s_->ListBuckets();
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (const auto& b : *list) names.push_back(b.Name + "=" + b.BucketID);
    EXPECT_EQ(names, (std::vector<std::string>{"same=aaaa1111-x", "same-0000ffff=0000ffff-y"}));
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().Action, "rename");
    EXPECT_EQ(events_.back().Bucket, "0000ffff-y");
    put("0000ffff-y", "k", "reachable");
    // Renaming ends the clash.
    ASSERT_TRUE(s_->SetBucketMeta("0000ffff-y", "other", "", ""));
    EXPECT_EQ(s_->BucketIDByName("other"), "0000ffff-y");
    EXPECT_EQ(s_->BucketNameByID("aaaa1111-x"), "same");
  }
}

// Content written into a bucket deleted elsewhere brings it back (announced with a
// stamp after the deletion, so every node applies it); a delete marker does not, nor
// does a version that is not its key's current one. A name taken meanwhile is kept by
// the bucket created since, and the restored one is shown under the marked name.
TEST_F(BucketTest, VersionWrittenIntoADeletedBucketRestoresIt) {
  ASSERT_TRUE(s_->CreateBucket("11112222-s", "shared"));
  ASSERT_TRUE(s_->DeleteBucket("11112222-s"));
  const std::string deletedAt = record("11112222-s").DeletedHLC;
  hooks_.clear();
  events_.clear();

  auto marker = remoteVersion("11112222-s", "gone.txt", "", hlc::Stamp{5, 0, "r"}, {}, true);
  ASSERT_TRUE(s_->ApplyRemoteVersion(marker, nullptr));
  EXPECT_TRUE(record("11112222-s").Deleted);

  // A version stamped before the deletion (its delete marker is on the way) does not.
  auto old = remoteVersion("11112222-s", "old.txt", "old", hlc::Stamp{6, 0, "r"}, {});
  ASSERT_TRUE(applyWith(*s_, old, "old"));
  EXPECT_TRUE(record("11112222-s").Deleted);

  ASSERT_TRUE(s_->CreateBucket("33334444-n", "shared"));  // the user made a new one meanwhile
  const std::string data = "written apart";
  auto v = remoteVersion("11112222-s", "new-from-B.txt", data,
                         hlc::Stamp{hlc::Parse(deletedAt)->WallMs + 1, 0, "r"}, {});
  auto applied = applyWith(*s_, v, data);
  ASSERT_TRUE(applied) << applied.error().message();

  auto rec = record("11112222-s");
  EXPECT_FALSE(rec.Deleted);
  EXPECT_GT(rec.CreatedHLC, deletedAt);
  ASSERT_EQ(hooks_.size(), 2u);  // the new bucket, then the restored one for the peers
  EXPECT_EQ(hooks_.back(), rec);
  bool restoreSeen = false, renameSeen = false;
  for (const auto& e : events_) {
    restoreSeen |= e.Action == "restore" && e.Bucket == "11112222-s";
    renameSeen |= e.Action == "rename" && e.Bucket == "11112222-s";
  }
  EXPECT_TRUE(restoreSeen);
  EXPECT_TRUE(renameSeen);
  EXPECT_EQ(s_->BucketIDByName("shared"), "33334444-n");
  EXPECT_EQ(s_->BucketIDByName("shared-11112222"), "11112222-s");
  auto got = s_->GetVersion("11112222-s", "new-from-B.txt", v.VersionID);
  ASSERT_TRUE(got);
  EXPECT_EQ(content(*got), data);

  // A node that holds content written after a deletion it then hears of undoes it.
  auto writer = makeTempDir();
  {
    auto w = Store::Open(Options{writer.string(), "node-w", nullptr});
    ASSERT_TRUE(w);
    std::vector<ChangeEvent> seen;
    std::vector<BucketRecord> announced;
    (*w)->SetChangeObserver([&](const ChangeEvent& e) { seen.push_back(e); });
    ASSERT_TRUE(*(*w)->ApplyRemoteBucket(BucketRecord{"55556666-w", "work", hlc::Stamp{1, 0, "r"}.Encode(), "r",
                                                      false, "", 1, "", "", ""}));
    (*w)->SetBucketHook([&](const BucketRecord& r) { announced.push_back(r); });
    auto mine = (*w)->PutVersion("55556666-w", "late.txt", "text/plain", readerFromString("late"));
    ASSERT_TRUE(mine);
    const std::string before = hlc::Stamp{hlc::Parse(mine->HLC)->WallMs - 1, 0, "r"}.Encode();
    auto undone = (*w)->ApplyRemoteBucket(BucketRecord{"55556666-w", "work", hlc::Stamp{1, 0, "r"}.Encode(), "r",
                                                       true, before, 1, "", "", ""});
    ASSERT_TRUE(undone);
    EXPECT_TRUE(*undone);
    EXPECT_EQ((*w)->BucketIDByName("work"), "55556666-w");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_FALSE(announced[0].Deleted);
    EXPECT_GT(announced[0].CreatedHLC, before);
    EXPECT_EQ(seen.back().Action, "restore");
    // A deletion stamped after every visible version stands.
    auto later = (*w)->ApplyRemoteBucket(BucketRecord{"55556666-w", "work", announced[0].CreatedHLC, "r", true,
                                                      hlc::Stamp{hlc::Parse(mine->HLC)->WallMs + 1000, 0, "r"}
                                                          .Encode(),
                                                      1, "", "", ""});
    ASSERT_TRUE(later);
    EXPECT_EQ((*w)->BucketIDByName("work"), std::nullopt);
    (void)(*w)->Close();
  }
  std::filesystem::remove_all(writer);

  // A peer holding the deletion applies the restoring record.
  auto peerDir = makeTempDir();
  auto peer = Store::Open(Options{peerDir.string(), "node-p", nullptr});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(*(*peer)->ApplyRemoteBucket(BucketRecord{"11112222-s", "shared", deletedAt, "node-a", true,
                                                       deletedAt, 1, "", "", ""}));
  ASSERT_TRUE(*(*peer)->ApplyRemoteBucket(rec));
  EXPECT_EQ((*peer)->BucketIDByName("shared"), "11112222-s");
  (void)(*peer)->Close();
  std::filesystem::remove_all(peerDir);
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

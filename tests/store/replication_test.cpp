/*
 * Feeds a store versions stamped by another node and checks the rows, blob files, events and
 * current pointers that result. Versions come from remoteVersion, are altered where a case needs
 * it, and enter through a reader, a received file, a batch, or without content so that the store
 * must find it by hash. The fixture registers its counters before each test body, and stamps are
 * often set relative to a local put so that the order of versions is known. Refusals are checked
 * for what they leave behind as well as for their error.
 */
#include "remote.hpp"

#include <fstream>
#include <set>

namespace kivo::store::testing {
namespace {

class ReplicationTest : public StoreTest {
 protected:
  // The base SetUp comes first because s_ is used right after it. The observer is set after the
  // bucket is created, so events_ starts empty in each test.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(s_->CreateBucket("b", "b"));
    s_->SetVersionHook([this](const Version&) { ++versionHooks_; });
    s_->SetChangeObserver([this](const ChangeEvent& e) { events_.push_back(e); });
  }
  // Gives a stamp ms after the one of v. The wall time is compared before the counter, so with a
  // positive ms the result is greater than v's stamp even with counter 0. The parse result is
  // dereferenced unchecked, so v must carry a valid HLC.
  hlc::Stamp later(const Version& v, std::int64_t ms, std::string node = "peer") {
    return hlc::Stamp{hlc::Parse(v.HLC)->WallMs + ms, 0, std::move(node)};
  }
  int versionHooks_ = 0;
  // Grows over the whole test; compare sizes before and after a step, or look at back(), to judge
  // one step.
  std::vector<ChangeEvent> events_;
};

TEST_F(ReplicationTest, ValidationMessages) {
  auto good = remoteVersion("b", "k", "x", hlc::Stamp{1, 0, "p"}, {});
  // Each case breaks one field. The first id is one character short of 32; the second has the
  // right length but ends in g, which is no hex digit. The HLC case expects the parser's own
  // message wrapped in the store's.
  struct Case {
    std::function<void(Version&)> mutate;
    std::string err;
  } cases[] = {
      {[](Version& v) { v.VersionID = std::string(31, 'a'); }, "store: invalid version_id \"" + std::string(31, 'a') + "\""},
      {[](Version& v) { v.VersionID = std::string(31, 'a') + "g"; },
       "store: invalid version_id \"" + std::string(31, 'a') + "g\""},
      {[](Version& v) { v.Key = ""; }, "store: version missing bucket/key"},
      {[](Version& v) { v.Bucket = ""; }, "store: version missing bucket/key"},
      {[](Version& v) { v.HLC = "1:2"; }, R"(store: bad hlc "1:2": hlc: bad stamp "1:2")"},
  };
  for (const auto& tc : cases) {
    // A fresh copy per case, so that one mutation does not carry over into the next and change
    // which check fails first.
    Version v = good;
    tc.mutate(v);
    auto st = applyWith(*s_, v, "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), tc.err);
  }
  EXPECT_EQ(blobFiles(), 0u);
  EXPECT_TRUE(events_.empty());
}

TEST_F(ReplicationTest, ApplyIsIdempotentAndFiresOnlyTheObserver) {
  // A minute ahead of the physical clock, so the clock check below can pass only if the store
  // merged the remote stamp; a past stamp would be exceeded by the passing of time alone.
  auto v = remoteVersion("b", "k", "data", hlc::Stamp{hlc::physicalNow() + 60'000, 3, "peer"}, {});
  ASSERT_TRUE(applyWith(*s_, v, "data"));
  EXPECT_EQ(versionHooks_, 0);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].Kind, "object");
  EXPECT_EQ(events_[0].Key, "k");
  auto got = s_->GetVersion("b", "k", v.VersionID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->HLC, v.HLC);
  EXPECT_EQ(got->AuthorNode, "peer");
  EXPECT_EQ(content(*got), "data");
  EXPECT_TRUE(*s_->HasVersion("b", "k", v.VersionID));
  EXPECT_FALSE(*s_->HasVersion("b", "other", v.VersionID));
  // The clock moved past the remote stamp, and persisted the merged value.
  auto next = internals().clock().Now();
  EXPECT_GT(hlc::Compare(next, *hlc::Parse(v.HLC)), 0);
  // The remote wall time is the larger one, so the merge keeps it unchanged as the stored value.
  EXPECT_EQ(internals().metaGet("hlc_wall"), std::to_string(hlc::Parse(v.HLC)->WallMs));

  // The second apply reads its reader to the end and changes nothing.
  size_t consumed = 0;
  // These 200000 bytes do not match the four of the version. That the apply still succeeds shows
  // that for a version already held the content is drained, not compared.
  auto inner = readerFromString(std::string(200000, 'q'));
  Reader counting = [&](char* b, size_t n) -> Result<size_t> {
    auto r = inner(b, n);
    if (r) consumed += *r;
    return r;
  };
  ASSERT_TRUE(s_->ApplyRemoteVersion(v, &counting));
  EXPECT_EQ(consumed, 200000u);
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(s_->ListVersions("b", "k")->size(), 1u);
}

TEST_F(ReplicationTest, IntegrityFailuresLeaveNothing) {
  // The content has 4 bytes, so the size case with 5 is off by one. Each case spoils a single
  // field and leaves the others matching, so that every check is shown to refuse by itself.
  auto base = remoteVersion("b", "k", "data", hlc::Stamp{1, 0, "p"}, {});
  struct Case {
    std::string what;
    std::function<void(Version&)> mutate;
  } cases[] = {
      {"hash", [](Version& v) { v.ContentHash = sha256Hex("other"); }},
      {"size", [](Version& v) { v.Size = 5; }},
      {"etag", [](Version& v) { v.ETag = md5Hex("other"); }},
      {"uppercase etag", [](Version& v) {
         // The same digest in capitals is refused too: the ETag is compared as exact text.
         for (auto& c : v.ETag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
  };
  for (const auto& tc : cases) {
    Version v = base;
    // A new id per case gives each its own blob path and row, so the checks for leftovers concern
    // this case alone, and base's id stays unused for the accepted version below.
    v.VersionID = verid::Generator().New();
    tc.mutate(v);
    auto st = applyWith(*s_, v, "data");
    ASSERT_FALSE(st) << tc.what;
    EXPECT_TRUE(st.error().is(ErrIntegrity)) << tc.what;
    EXPECT_EQ(st.error().message(), "store: blob integrity check failed");
    EXPECT_FALSE(std::filesystem::exists(internals().blobPath(v.VersionID))) << tc.what;
    EXPECT_FALSE(*s_->HasVersion("b", "k", v.VersionID));
  }
  Version noEtag = base;
  noEtag.ETag = "";
  EXPECT_TRUE(applyWith(*s_, noEtag, "data"));  // an empty ETag skips only that test
  EXPECT_EQ(tmpFiles(), 0u);
  // The one blob belongs to noEtag; a larger count would mean that a refused case left its file.
  EXPECT_EQ(blobFiles(), 1u);
}

TEST_F(ReplicationTest, ContentByHashReuseAndNotAvailable) {
  auto local = put("b", "k", "shared");
  EXPECT_TRUE(s_->HasContentHash(local.ContentHash));
  EXPECT_FALSE(s_->HasContentHash(sha256Hex("nope")));
  EXPECT_FALSE(s_->HasContentHash(""));
  auto f = s_->OpenByContentHash(local.ContentHash);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->readAll().value(), "shared");
  auto missing = s_->OpenByContentHash(sha256Hex("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "file does not exist");

  // No blob reader, content held under another key: a separate copy.
  auto v = remoteVersion("b", "other", "shared", later(local, 5), {});
  // With no reader the store has to find the content by its hash; the local version under "k"
  // holds it.
  ASSERT_TRUE(s_->ApplyRemoteVersion(v, nullptr));
  EXPECT_EQ(content(*s_->GetCurrent("b", "other")), "shared");
  // Each version has its own file, so removing the file of one leaves the other readable.
  EXPECT_NE(internals().blobPath(v.VersionID), internals().blobPath(local.VersionID));

  // Not available: unknown content, or content whose only file is gone.
  auto unknown = remoteVersion("b", "u", "unknown", later(local, 6), {});
  EXPECT_EQ(s_->ApplyRemoteVersion(unknown, nullptr).error().message(),
            "store: blob for content_hash " + unknown.ContentHash + " not available");
  auto lone = put("b", "lone", "lonely");
  // The row of lone remains while its file is gone, so a lookup by hash that looked only at rows
  // would wrongly report the content as held.
  std::filesystem::remove(internals().blobPath(lone.VersionID));
  auto needsLone = remoteVersion("b", "l2", "lonely", later(lone, 6), {});
  EXPECT_FALSE(s_->ApplyRemoteVersion(needsLone, nullptr));
  EXPECT_FALSE(s_->HasContentHash(lone.ContentHash));
  EXPECT_FALSE(*s_->HasVersion("b", "u", unknown.VersionID));
}

TEST_F(ReplicationTest, RemoteVersionsAndTheCurrentPointer) {
  // The common predecessor: the local put follows it and rv names it, which makes the two siblings
  // instead of a chain.
  auto base = put("b", "k", "base");
  // Concurrent with the local head (same predecessor), greater stamp → conflicted, remote current.
  auto local = put("b", "k", "local");
  auto rv = remoteVersion("b", "k", "r", later(local, 10), {base.VersionID});
  ASSERT_TRUE(applyWith(*s_, rv, "r"));
  auto cs = s_->ListConflicts();
  ASSERT_EQ(cs->size(), 1u);
  EXPECT_EQ(s_->GetCurrent("b", "k")->VersionID, rv.VersionID);

  // Naming the local head → current, not conflicted.
  auto k2 = put("b", "k2", "one");
  auto next = remoteVersion("b", "k2", "two", later(k2, 10), {k2.VersionID});
  ASSERT_TRUE(applyWith(*s_, next, "two"));
  EXPECT_EQ(s_->GetCurrent("b", "k2")->VersionID, next.VersionID);
  // Still the one conflict from "k": a version naming the current head as predecessor replaces it
  // without adding another.
  EXPECT_EQ(s_->ListConflicts()->size(), 1u);

  // Out of order: the successor arrives first, its predecessor later stays superseded.
  auto first = remoteVersion("b", "k3", "a", hlc::Stamp{100, 0, "p"}, {});
  // Naming first as predecessor is what settles the order, so first adds no conflict when it
  // arrives afterwards.
  auto second = remoteVersion("b", "k3", "b", hlc::Stamp{200, 0, "p"}, {first.VersionID});
  ASSERT_TRUE(applyWith(*s_, second, "b"));
  ASSERT_TRUE(applyWith(*s_, first, "a"));
  EXPECT_EQ(s_->GetCurrent("b", "k3")->VersionID, second.VersionID);
  EXPECT_EQ(s_->ListConflicts()->size(), 1u);

  // A remote delete marker has no blob; a given reader is left alone.
  auto marker = remoteVersion("b", "k2", "", later(k2, 20), {next.VersionID}, true);
  bool read = false;
  Reader r = [&](char*, size_t) -> Result<size_t> {
    read = true;
    return 0;
  };
  ASSERT_TRUE(s_->ApplyRemoteVersion(marker, &r));
  EXPECT_FALSE(read);
  EXPECT_TRUE(s_->GetCurrent("b", "k2").error().is(ErrNoSuchKey));
  EXPECT_TRUE(events_.back().Deleted);
}

TEST_F(ReplicationTest, PlaceholderBucketsAndDeletedBuckets) {
  auto v = remoteVersion("newb", "k", "x", hlc::Stamp{1, 0, "p"}, {});
  ASSERT_TRUE(applyWith(*s_, v, "x"));
  // A version for an unknown bucket creates it under its id as a placeholder name, so the content
  // is not turned away when it arrives before the bucket record.
  EXPECT_EQ(s_->BucketIDByName("newb"), "newb");
  EXPECT_EQ(content(*s_->GetCurrent("newb", "k")), "x");
  const std::string t = hlc::Stamp{2, 0, "p"}.Encode();
  // The record carries the same id with the real name, which replaces the placeholder; the object
  // stored before stays under that id.
  ASSERT_TRUE(*s_->ApplyRemoteBucket(BucketRecord{"newb", "Holiday", t, "p", false, "", 2, "", "", t}));
  EXPECT_EQ(s_->BucketNameByID("newb"), "Holiday");

  ASSERT_TRUE(s_->DeleteBucket("b"));
  // Stamp 3 lies far before the deletion made just now, so the row is kept but the bucket stays
  // deleted. The batch test below covers a later stamp, which revives it.
  auto inDeleted = remoteVersion("b", "k", "y", hlc::Stamp{3, 0, "p"}, {});
  ASSERT_TRUE(applyWith(*s_, inDeleted, "y"));
  EXPECT_TRUE(*s_->HasVersion("b", "k", inDeleted.VersionID));
  EXPECT_FALSE(*s_->bucketLiveByID("b"));
}

TEST_F(ReplicationTest, ReusedVersionIDCannotTouchAnotherObjectsBlob) {
  auto local = put("b", "k", "precious");
  auto evil = remoteVersion("b", "other", "evil", later(local, 5), {});
  // blobPath takes only the version id, so both objects would share one file. The apply must
  // refuse before writing there, or the content of "k" would be replaced by "evil".
  evil.VersionID = local.VersionID;
  auto st = applyWith(*s_, evil, "evil");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("already used by another object"), std::string::npos);
  EXPECT_EQ(content(*s_->GetCurrent("b", "k")), "precious");
}

TEST_F(ReplicationTest, DigestsAndIDLists) {
  verid::Generator gen;  // another node's, at chosen times
  EXPECT_TRUE(s_->VersionDigest("b")->empty());
  std::vector<Version> vs;
  // An id starts with its time as 12 hex digits, and a shard is the first two digits of the id.
  // 0x010000000001 and 0x010000000002 thus both fall in shard "01", while 0x020000000000 falls in
  // "02".
  for (auto ms : {0x0100'0000'0001ULL, 0x0100'0000'0002ULL, 0x0200'0000'0000ULL}) {
    // Delete markers need no content, so they can be applied with a null reader.
    auto v = remoteVersion("b", "k" + std::to_string(ms), "", hlc::Stamp{1, 0, "p"}, {}, true);
    v.VersionID = gen.NewAt(ms);
    ASSERT_TRUE(s_->ApplyRemoteVersion(v, nullptr));
    vs.push_back(v);
  }
  auto d = s_->VersionDigest("b");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].Shard, "01");
  EXPECT_EQ((*d)[0].Count, 2);
  // The digest is SHA-256 over the ids joined in ascending order without a separator; vs[0] sorts
  // first because its time is one millisecond earlier.
  EXPECT_EQ((*d)[0].Digest, sha256Hex(vs[0].VersionID + vs[1].VersionID));
  EXPECT_EQ((*d)[1].Shard, "02");
  EXPECT_EQ((*d)[1].Digest, sha256Hex(vs[2].VersionID));
  auto ids = s_->ListVersionIDs("b", "01");
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[0].VersionID, vs[0].VersionID);
  EXPECT_EQ((*ids)[0].Key, vs[0].Key);
  EXPECT_TRUE(s_->ListVersionIDs("b", "ff")->empty());

  // Paged: the same refs, a page at a time from a cursor.
  auto p1 = s_->ListVersionIDsPage("b", "01", "", 1);
  ASSERT_TRUE(p1);
  ASSERT_EQ(p1->size(), 1u);
  EXPECT_EQ((*p1)[0].VersionID, vs[0].VersionID);
  // The cursor is exclusive: the page begins after vs[0]. It holds one ref despite the limit of 5,
  // because vs[2] belongs to another shard.
  auto p2 = s_->ListVersionIDsPage("b", "01", vs[0].VersionID, 5);
  ASSERT_EQ(p2->size(), 1u);
  EXPECT_EQ((*p2)[0].VersionID, vs[1].VersionID);
  EXPECT_TRUE(s_->ListVersionIDsPage("b", "01", vs[1].VersionID, 5)->empty());

  // A version counts as held only under its own key. The first pair matches a row, the second has
  // a known id under the wrong key, and the third is unknown, so the last two come back in the
  // order given.
  auto missing = s_->MissingVersions("b", {{vs[0].Key, vs[0].VersionID}, {"other", vs[1].VersionID}, {"x", "y"}});
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->size(), 2u);
  EXPECT_EQ((*missing)[0].Key, "other");
  EXPECT_EQ((*missing)[1].Key, "x");
}

TEST_F(ReplicationTest, ApplyFromAReceivedFile) {
  auto base = put("b", "k", "seed");
  // The name depends only on the length, so the same data gets the same path each time. That works
  // because every apply here consumes its file before the next is staged. The temporary stream
  // closes at the end of its statement, so the file is complete when the path is returned.
  auto stage = [&](const std::string& data) {
    auto p = dir_ / "tmp" / ("rx-" + std::to_string(data.size()));
    std::ofstream(p, std::ios::binary) << data;
    return p;
  };
  const std::string data = "received content";
  // The hashes and size as measured while receiving; the store holds them against those the
  // version claims.
  const BlobInfo info{sha256Hex(data), md5Hex(data), std::int64_t(data.size())};

  auto v = remoteVersion("b", "rx", data, later(base, 5), {});
  auto good = stage(data);
  ASSERT_TRUE(s_->ApplyRemoteVersionFromFile(v, good, info));
  EXPECT_FALSE(std::filesystem::exists(good));
  EXPECT_EQ(content(*s_->GetCurrent("b", "rx")), data);

  // Already present: succeeds and the file is dropped.
  auto again = stage(data);
  ASSERT_TRUE(s_->ApplyRemoteVersionFromFile(v, again, info));
  EXPECT_FALSE(std::filesystem::exists(again));

  // Hashes or size that do not match the version: refused, the file is gone.
  struct Case {
    const char* name;
    BlobInfo info;
  } cases[] = {
      {"hash", {sha256Hex("other"), info.ETag, info.Size}},
      {"etag", {info.ContentHash, md5Hex("other"), info.Size}},
      {"size", {info.ContentHash, info.ETag, info.Size + 1}},
  };
  for (const auto& c : cases) {
    // Version and file agree here; only c.info is wrong, so the refusal comes from comparing info
    // with the version.
    auto w = remoteVersion("b", std::string("bad-") + c.name, data, later(base, 6), {});
    auto p = stage(data);
    auto st = s_->ApplyRemoteVersionFromFile(w, p, c.info);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().is(ErrIntegrity)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(p)) << c.name;
    EXPECT_FALSE(*s_->HasVersion("b", w.Key, w.VersionID)) << c.name;
  }
  EXPECT_EQ(tmpFiles(), 0u);
}

// Many versions in one transaction: each is judged as the single apply judges it, and a
// refused one leaves nothing while the others commit.
TEST_F(ReplicationTest, BatchAppliesEachVersionOnItsOwnMerits) {
  auto base = put("b", "k", "seed");
  // All cases are staged before the first batch runs, so each file needs a name of its own.
  int seq = 0;
  auto stage = [&](const std::string& data) {
    auto p = dir_ / "tmp" / ("rx-batch-" + std::to_string(seq++));
    std::ofstream(p, std::ios::binary) << data;
    return p;
  };
  auto received = [&](const Version& v, const std::string& data) {
    return RemoteVersion{v, stage(data), BlobInfo{sha256Hex(data), md5Hex(data), std::int64_t(data.size())}};
  };
  // The content is derived from the key, so the loop below can work out what each stored version
  // should read back as.
  auto good = [&](const std::string& key, int ms) {
    auto v = remoteVersion("b", key, "data of " + key, later(base, ms), {});
    return received(v, "data of " + key);
  };

  // A version purged here, offered again.
  auto purgedLocal = put("b", "gone", "purged content");
  ASSERT_TRUE(s_->PurgeVersion("b", "gone", purgedLocal.VersionID));
  // A bucket deleted here; a later version written into it elsewhere brings it back.
  ASSERT_TRUE(s_->CreateBucket("del", "del"));
  ASSERT_TRUE(s_->DeleteBucket("del"));
  // A minute after the first put, and so later than the deletion that followed it moments
  // afterwards.
  const std::int64_t afterDelete = hlc::Parse(base.HLC)->WallMs + 60'000;

  struct Item {
    RemoteVersion rv;
    // Not the same as having added something: a duplicate is reported as applied although its row
    // was there already.
    bool applied;  // the status the batch reports
    bool held;     // a row exists afterwards
  };
  struct Case {
    std::string name;
    std::vector<Item> items;
    std::string revivedBucket;  // live afterwards
  };
  std::vector<Case> cases;
  cases.push_back({"all good", {{good("a1", 10), true, true}, {good("a2", 11), true, true}, {good("a3", 12), true, true}}, ""});
  {
    auto bad = good("bad", 21);
    // Only the received hash is changed, so it no longer matches the version. The neighbours m1
    // and m3 must still commit.
    bad.info.ContentHash = sha256Hex("something else");
    cases.push_back({"bad hash in the middle", {{good("m1", 20), true, true}, {bad, false, false}, {good("m3", 22), true, true}}, ""});
  }
  {
    auto again = remoteVersion("b", "gone", "purged content", later(base, 30), {});
    again.VersionID = purgedLocal.VersionID;
    cases.push_back({"purged id", {{good("p1", 31), true, true}, {received(again, "purged content"), false, false}}, ""});
  }
  {
    auto d = good("dup", 40);
    // The same version and id with a second staged file: it must succeed without a second blob,
    // and its file must go too.
    auto twin = received(d.version, "data of dup");
    // Needs "a1" from the first case, so the order of cases matters. It names no predecessor and
    // wins by its stamp, 41 ms after base against 10 ms.
    auto marker = remoteVersion("b", "a1", "", later(base, 41), {}, true);
    cases.push_back({"duplicate and a delete marker",
                     {{d, true, true}, {twin, true, true}, {RemoteVersion{marker, {}, {}}, true, true}}, ""});
  }
  {
    auto v = remoteVersion("del", "k", "late", hlc::Stamp{afterDelete, 0, "peer"}, {});
    cases.push_back({"version for a deleted bucket", {{good("d1", 50), true, true}, {received(v, "late"), true, true}}, "del"});
  }

  std::set<std::string> newIDs;
  std::size_t newBlobs = 0;
  // The cases share one store and run in order; newIDs and newBlobs add up across them for the
  // totals at the end.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RemoteVersion> batch;
    for (const auto& it : c.items) batch.push_back(it.rv);
    const auto events = events_.size();
    auto results = s_->ApplyRemoteVersions(batch);
    ASSERT_EQ(results.size(), batch.size());
    const std::size_t before = newIDs.size();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto& v = batch[i].version;
      EXPECT_EQ(bool(results[i]), c.items[i].applied) << v.Key;
      EXPECT_EQ(*s_->HasVersion(v.Bucket, v.Key, v.VersionID), c.items[i].held) << v.Key;
      if (!batch[i].file.empty()) {
        EXPECT_FALSE(std::filesystem::exists(batch[i].file)) << v.Key;
      }
      if (c.items[i].held && !v.Deleted) {
        auto got = s_->GetVersion(v.Bucket, v.Key, v.VersionID);
        ASSERT_TRUE(got);
        EXPECT_EQ(content(*got), v.Bucket == "del" ? "late" : "data of " + v.Key);
        // The insert fails for the twin's id, so its blob is counted once. The total reaches nine:
        // a1 to a3, m1, m3, p1, dup, d1 and the late one; the seed of base makes ten files.
        if (newIDs.insert(v.VersionID).second) ++newBlobs;
      } else if (c.items[i].held) {
        newIDs.insert(v.VersionID);
      }
    }
    // A change event for every version new to the store (the duplicate's twin adds none).
    EXPECT_GE(events_.size() - events, newIDs.size() - before);
    if (!c.revivedBucket.empty()) {
      EXPECT_TRUE(*s_->bucketLiveByID(c.revivedBucket));
    }
  }
  EXPECT_EQ(tmpFiles(), 0u);
  EXPECT_EQ(content(*s_->GetCurrent("b", "m3")), "data of m3");
  EXPECT_TRUE(s_->GetCurrent("b", "a1").error().is(ErrNoSuchKey));  // the marker is current
  EXPECT_TRUE(*s_->IsPurged(purgedLocal.VersionID));
  // Nothing of the refused content is left: every blob belongs to a row.
  EXPECT_EQ(blobFiles(), 1 + newBlobs);
  EXPECT_EQ(versionHooks_, 2);  // the two local puts; applied versions are not relayed as local
}

TEST_F(ReplicationTest, CopyByHashChecksTheOfferedSize) {
  auto local = put("b", "k", "twelve bytes");
  auto v = remoteVersion("b", "copy", "twelve bytes", later(local, 5), {});
  // The content has 12 bytes and its hash matches, so the size is the only wrong claim. Finding
  // the content by hash must not skip the size check.
  v.Size = 3;  // a peer claiming another size for content this node holds
  v.ETag.clear();
  auto st = s_->ApplyRemoteVersion(v, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrIntegrity));
  EXPECT_FALSE(*s_->HasVersion("b", "copy", v.VersionID));
  EXPECT_EQ(tmpFiles(), 0u);
}

}  // namespace
}  // namespace kivo::store::testing

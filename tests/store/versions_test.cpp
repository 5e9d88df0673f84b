/*
 * Runs the store's object operations on bucket "b" and checks the version graph they leave: local
 * puts, deletes, versions from a peer, conflict resolution, copies and uploads from a file. A
 * version that no other names as predecessor is a head; two or more heads on a key are a conflict,
 * and the head with the greatest stamp is current. The conflict tests build such forks from a
 * local put plus remote versions stamped a few milliseconds later, so the winner does not depend
 * on timing. Results are checked through the public calls, the fixture's recorded callbacks, and
 * direct reads of the index tables and blob paths.
 */
#include <algorithm>
#include <cstring>
#include <fstream>

#include "remote.hpp"
#include "store/sqlite.hpp"
#include "verid/verid.hpp"

namespace kivo::store::testing {
namespace {

// The bucket is created before the two callbacks are set, so both vectors start empty and a test
// can count one entry per write.
class VersionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(s_->CreateBucket("b", "b"));
    s_->SetVersionHook([this](const Version& v) { hooks_.push_back(v); });
    s_->SetChangeObserver([this](const ChangeEvent& e) { events_.push_back(e); });
  }
  // Reads the stored flag rather than working it out from the heads. A missing row or a failed
  // query also gives false, so a false result alone does not show that the key exists.
  bool conflicted(std::string_view key) {
    bool c = false;
    (void)internals().withConn([&](sqlite::Conn& conn) -> Status {
      auto s = conn.prepare("SELECT conflicted FROM current WHERE bucket = 'b' AND key = ?");
      s->args(key);
      if (s->step().value_or(false)) c = s->colInt(0) != 0;
      return ok();
    });
    return c;
  }
  std::vector<Version> hooks_;
  std::vector<ChangeEvent> events_;
};

TEST(VersionHelpers, PredecessorEncodingHeadsWinner) {
  EXPECT_EQ(encodePredecessor({}), "[]");
  EXPECT_EQ(encodePredecessor({"a", "b"}), R"(["a","b"])");
  // The quote inside the id comes out backslash-escaped, so the stored text stays valid JSON.
  EXPECT_EQ(encodePredecessor({"q\"x"}), R"(["q\"x"])");
  EXPECT_EQ(decodePredecessor(""), std::vector<std::string>{});
  EXPECT_EQ(decodePredecessor("[]"), std::vector<std::string>{});
  EXPECT_EQ(decodePredecessor(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));
  // Text that does not parse, or an array holding something other than strings, decodes to an
  // empty list instead of an error.
  EXPECT_EQ(decodePredecessor("not json"), std::vector<std::string>{});
  EXPECT_EQ(decodePredecessor("[1]"), std::vector<std::string>{});

  auto mk = [](std::string id, std::string hlcText, std::vector<std::string> p) {
    Version v;
    v.VersionID = std::move(id);
    v.HLC = std::move(hlcText);
    v.Predecessor = std::move(p);
    return v;
  };
  // b, c and d all name a, which leaves those three as heads. The id "ghost" matches no version
  // here and must not disturb the result.
  std::vector<Version> vs = {mk("a", "000000000000001:0000000000:n", {}), mk("b", "000000000000002:0000000000:n", {"a"}),
                             mk("c", "000000000000003:0000000000:n", {"a", "ghost"}),
                             mk("d", "000000000000003:0000000000:n", {"a"})};
  auto hs = heads(vs);
  ASSERT_EQ(hs.size(), 3u);
  EXPECT_EQ(hs[0].VersionID, "b");
  // c and d share wall time 3, which beats b's 2. The tie goes to c because it comes first in the
  // list.
  EXPECT_EQ(winner(hs)->VersionID, "c");  // equal stamps: first met stays
  EXPECT_EQ(winner({}), nullptr);
  // Two versions naming each other leave no head.
  EXPECT_TRUE(heads({mk("x", "1:0:n", {"y"}), mk("y", "1:0:n", {"x"})}).empty());
  // compareHLC: parsed order (unpadded texts) and text order for unparsable ones.
  EXPECT_EQ(compareHLC("10:0:n", "9:0:n"), 1);
  // Neither text parses, and "bad" is a prefix of "bad2", so it sorts lower.
  EXPECT_EQ(compareHLC("bad", "bad2"), -1);
  EXPECT_EQ(compareHLC("1:0:n", "1:0:n"), 0);
}

TEST_F(VersionTest, PutChainsAndListsNewestFirst) {
  auto v1 = put("b", "k", "one", "text/plain");
  EXPECT_TRUE(v1.Predecessor.empty());
  EXPECT_TRUE(v1.IsCurrent);
  EXPECT_EQ(v1.AuthorNode, "node-a");
  EXPECT_EQ(v1.ContentHash, sha256Hex("one"));
  EXPECT_EQ(v1.ETag, md5Hex("one"));
  EXPECT_EQ(v1.Size, 3);
  EXPECT_EQ(v1.ContentType, "text/plain");
  // The creation time is the wall part of the version's own stamp, not a second clock reading.
  EXPECT_EQ(hlc::Parse(v1.HLC)->WallMs, v1.CreatedWall);
  EXPECT_FALSE(conflicted("k"));
  auto v2 = put("b", "k", "two");
  EXPECT_EQ(v2.Predecessor, std::vector<std::string>{v1.VersionID});
  auto list = s_->ListVersions("b", "k");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].VersionID, v2.VersionID);
  EXPECT_TRUE((*list)[0].IsCurrent);
  EXPECT_FALSE((*list)[1].IsCurrent);
  auto cur = s_->GetCurrent("b", "k");
  ASSERT_TRUE(cur);
  EXPECT_TRUE(cur->IsCurrent);
  EXPECT_EQ(content(*cur), "two");
  auto old = s_->GetVersion("b", "k", v1.VersionID);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->IsCurrent);
  EXPECT_EQ(content(*old), "one");
  EXPECT_TRUE(s_->GetVersion("b", "k", "nope").error().is(ErrNoSuchVersion));
  ASSERT_EQ(hooks_.size(), 2u);
  // The hook receives the version already marked as current.
  EXPECT_TRUE(hooks_[1].IsCurrent);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].Kind, "object");
  EXPECT_EQ(events_[1].Key, "k");
  EXPECT_FALSE(events_[1].Deleted);
  // The wall part of the newest stamp is kept in the meta table as decimal text.
  EXPECT_EQ(internals().metaGet("hlc_wall"), std::to_string(v2.CreatedWall));
}

TEST_F(VersionTest, LargeContentFromUnevenReadsHashesAndStoresEveryByte) {
  // Several buffer-fulls handed over in odd-sized pieces, as a network body arrives:
  // the hashes run on their own thread once a second buffer is needed.
  for (std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{256 * 1024}, std::size_t{1'300'007}}) {
    std::string data(size, '\0');
    // i * 131 alone would repeat every 256 bytes; the slowly growing i / 977 term breaks that, so
    // swapped or repeated buffers change the hash.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    std::size_t pos = 0, step = 0;
    Reader uneven = [&](char* buf, std::size_t n) -> Result<std::size_t> {
      // Piece sizes run 1, 7920, 15839 and so on, wrapping at 70000: the tenth call asks for 1 +
      // 71271 % 70000 = 1272. The added 1 keeps a piece from being empty while data remains, since
      // a return of 0 means the end.
      std::size_t k = std::min({n, data.size() - pos, std::size_t{1 + (step++ * 7919) % 70000}});
      std::memcpy(buf, data.data() + pos, k);
      pos += k;
      return k;
    };
    // All four sizes go to the same key, so each round after the first is an overwrite. The
    // content is read back through the returned version.
    auto v = s_->PutVersion("b", "big", "application/octet-stream", uneven);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->Size, static_cast<std::int64_t>(size));
    EXPECT_EQ(v->ContentHash, sha256Hex(data)) << size;
    EXPECT_EQ(v->ETag, md5Hex(data)) << size;
    auto f = s_->Open(*v);
    ASSERT_TRUE(f);
    std::string back(size, '\0');
    std::size_t got = 0;
    // A read may return less than asked for. Getting 0 before the full size fails the test instead
    // of looping forever.
    while (got < size) {
      auto n = f->read(back.data() + got, size - got);
      ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
    EXPECT_TRUE(back == data) << size;
  }
}

TEST_F(VersionTest, DeleteMarkersAndRevival) {
  EXPECT_TRUE(s_->DeleteObject("b", "never").error().is(ErrNoSuchKey));
  EXPECT_TRUE(s_->GetCurrent("b", "never").error().is(ErrNoSuchKey));
  EXPECT_TRUE(s_->ListVersions("b", "never").error().is(ErrNoSuchKey));
  auto v1 = put("b", "k", "one");
  auto m = s_->DeleteObject("b", "k");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Deleted);
  // The marker returned by the delete is not flagged current, yet the listing below flags the same
  // version as current.
  EXPECT_FALSE(m->IsCurrent);
  EXPECT_EQ(m->Predecessor, std::vector<std::string>{v1.VersionID});
  EXPECT_TRUE(m->ContentHash.empty() && m->ETag.empty() && m->ContentType.empty());
  EXPECT_EQ(m->Size, 0);
  // A marker has no content, so no blob file is made for it.
  EXPECT_FALSE(std::filesystem::exists(internals().blobPath(m->VersionID)));
  EXPECT_TRUE(events_.back().Deleted);
  EXPECT_EQ(hooks_.back().VersionID, m->VersionID);
  EXPECT_TRUE(s_->GetCurrent("b", "k").error().is(ErrNoSuchKey));
  // Deleting a key whose current version is a marker is refused and adds no second marker, hence
  // the two entries in the list below.
  EXPECT_TRUE(s_->DeleteObject("b", "k").error().is(ErrNoSuchKey));
  auto list = s_->ListVersions("b", "k");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].Deleted);
  EXPECT_TRUE((*list)[0].IsCurrent);
  EXPECT_TRUE(s_->Open((*list)[0]).error().is(ErrNoSuchKey));
  auto v3 = put("b", "k", "three");
  // The marker is the key's single head, so the new upload supersedes it and no conflict arises.
  EXPECT_EQ(v3.Predecessor, std::vector<std::string>{m->VersionID});
  EXPECT_EQ(content(*s_->GetCurrent("b", "k")), "three");
}

TEST_F(VersionTest, BucketLivenessOfObjectOperations) {
  auto v = put("b", "k", "x");
  EXPECT_TRUE(s_->PutVersion("nob", "k", "", readerFromString("x")).error().is(ErrNoSuchBucket));
  ASSERT_TRUE(s_->DeleteBucket("b"));
  EXPECT_TRUE(s_->PutVersion("b", "k", "", readerFromString("x")).error().is(ErrNoSuchBucket));
  EXPECT_TRUE(s_->DeleteObject("b", "k").error().is(ErrNoSuchBucket));
  EXPECT_TRUE(s_->GetCurrent("b", "k").error().is(ErrNoSuchBucket));
  EXPECT_TRUE(s_->ListVersions("b", "k").error().is(ErrNoSuchBucket));
  EXPECT_TRUE(s_->Resolve("b", "k", v.VersionID).error().is(ErrNoSuchBucket));
  // Lookup by exact version id still works in a deleted bucket, unlike the current-version and
  // listing calls above.
  EXPECT_TRUE(s_->GetVersion("b", "k", v.VersionID));
  EXPECT_EQ(tmpFiles(), 0u);
  // Deleting the bucket left the blob of the first put in place, and the refused upload added
  // none.
  EXPECT_EQ(blobFiles(), 1u);
}

TEST_F(VersionTest, ConcurrentRemoteVersionConflictsAndResolve) {
  auto base = put("b", "k", "base");
  auto local = put("b", "k", "local");
  auto ls = *hlc::Parse(local.HLC);
  // A peer superseded the same base, with a greater stamp.
  auto rv = remoteVersion("b", "k", "remote", hlc::Stamp{ls.WallMs + 10, 0, "peer"}, {base.VersionID});
  // base now has two successors, local and rv, and neither names the other, so both are heads. rv
  // is 10 ms ahead and becomes current.
  ASSERT_TRUE(applyWith(*s_, rv, "remote"));
  EXPECT_TRUE(conflicted("k"));
  auto cur = s_->GetCurrent("b", "k");
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->VersionID, rv.VersionID);
  EXPECT_EQ(content(*cur), "remote");
  auto cs = s_->ListConflicts();
  ASSERT_TRUE(cs);
  ASSERT_EQ(cs->size(), 1u);
  EXPECT_EQ((*cs)[0].Bucket, "b");
  EXPECT_EQ((*cs)[0].Key, "k");
  ASSERT_EQ((*cs)[0].Siblings.size(), 2u);
  // Siblings come with the current version first.
  EXPECT_EQ((*cs)[0].Siblings[0].VersionID, rv.VersionID);
  EXPECT_TRUE((*cs)[0].Siblings[0].IsCurrent);
  EXPECT_EQ((*cs)[0].Siblings[1].VersionID, local.VersionID);

  // A further upload keeps the conflict and becomes current.
  auto more = put("b", "k", "more");
  // The upload supersedes just the current head, rv. local is still named by nobody, so the heads
  // are now local and more.
  EXPECT_EQ(more.Predecessor, std::vector<std::string>{rv.VersionID});
  EXPECT_TRUE(conflicted("k"));
  EXPECT_EQ(s_->GetCurrent("b", "k")->VersionID, more.VersionID);

  EXPECT_TRUE(s_->Resolve("b", "k", base.VersionID).error().is(ErrNoSuchVersion));  // superseded
  EXPECT_TRUE(s_->Resolve("b", "k", "nope").error().is(ErrNoSuchVersion));
  EXPECT_TRUE(s_->Resolve("b", "none", "x").error().is(ErrNoSuchKey));

  // Cleared so that the count below covers the resolution alone.
  hooks_.clear();
  // Resolving does not point back at the chosen version: it writes a new one with the same content
  // that names all heads as predecessors, which leaves it as the single head.
  auto r = s_->Resolve("b", "k", local.VersionID);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->IsCurrent);
  EXPECT_NE(r->VersionID, local.VersionID);
  EXPECT_EQ(r->ContentHash, local.ContentHash);
  EXPECT_EQ(r->ETag, local.ETag);
  EXPECT_EQ(r->Size, local.Size);
  std::vector<std::string> preds = r->Predecessor;
  // Sorted on both sides because the order of the predecessors is not part of the check.
  std::sort(preds.begin(), preds.end());
  std::vector<std::string> want = {local.VersionID, more.VersionID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(preds, want);
  EXPECT_FALSE(conflicted("k"));
  EXPECT_TRUE(s_->ListConflicts()->empty());
  EXPECT_EQ(content(*s_->GetCurrent("b", "k")), "local");
  EXPECT_NE(internals().blobPath(r->VersionID), internals().blobPath(local.VersionID));
  EXPECT_TRUE(std::filesystem::exists(internals().blobPath(r->VersionID)));
  ASSERT_EQ(hooks_.size(), 1u);
  EXPECT_EQ(hooks_[0].VersionID, r->VersionID);
  // rv was stamped 10 ms ahead of local, so the local clock may not have reached that time yet;
  // the resolution must still sort after it.
  EXPECT_GT(compareHLC(r->HLC, rv.HLC), 0);

  // Resolving a non-conflicted object copies its single head; choosing a delete
  // marker head writes a new marker.
  auto again = s_->Resolve("b", "k", r->VersionID);
  ASSERT_TRUE(again);
  EXPECT_EQ(content(*s_->GetCurrent("b", "k")), "local");
  auto m = s_->DeleteObject("b", "k");
  ASSERT_TRUE(m);
  auto rm = s_->Resolve("b", "k", m->VersionID);
  ASSERT_TRUE(rm);
  EXPECT_TRUE(rm->Deleted);
  EXPECT_TRUE(events_.back().Deleted);
  EXPECT_TRUE(s_->GetCurrent("b", "k").error().is(ErrNoSuchKey));
  EXPECT_EQ(tmpFiles(), 0u);
}

// The heads table against heads() over the whole history: a conflict, a peer's
// version arriving after the one that supersedes it, and an index database from before
// the table, which gets it at open.
TEST_F(VersionTest, HeadsIndexMatchesTheHistory) {
  // Each call is itself a check: the stored heads must equal those computed from the key's full
  // history. The stored ids are returned for further checks.
  auto headIDs = [&](const std::string& key) {
    std::vector<std::string> ids;
    EXPECT_TRUE(internals().withConn([&](sqlite::Conn& c) -> Status {
      auto q = c.prepare("SELECT version_id FROM heads WHERE bucket = 'b' AND key = ? ORDER BY version_id");
      if (!q) return fail(q.error());
      q->args(key);
      // A failed step ends the loop just like the last row; the comparison with the history then
      // shows any ids that were lost.
      for (auto row = q->step(); row && *row; row = q->step()) ids.push_back(q->colText(0));
      return ok();
    }));
    auto all = s_->ListVersions("b", key);
    std::vector<std::string> want;
    for (const auto& v : heads(*all)) want.push_back(v.VersionID);
    // heads() follows the order of the history, while the query orders by id.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want) << key;
    return ids;
  };
  auto base = put("b", "k", "base");
  auto local = put("b", "k", "local");
  auto ls = *hlc::Parse(local.HLC);
  auto rv = remoteVersion("b", "k", "remote", hlc::Stamp{ls.WallMs + 10, 0, "peer"}, {base.VersionID});
  ASSERT_TRUE(applyWith(*s_, rv, "remote"));
  EXPECT_EQ(headIDs("k").size(), 2u);
  // Out of order: the successor first, then the version it supersedes.
  auto first = remoteVersion("b", "late", "first", hlc::Stamp{ls.WallMs + 20, 0, "peer"}, {});
  auto second = remoteVersion("b", "late", "second", hlc::Stamp{ls.WallMs + 30, 0, "peer"}, {first.VersionID});
  ASSERT_TRUE(applyWith(*s_, second, "second"));
  ASSERT_TRUE(applyWith(*s_, first, "first"));
  // first arrives when second already names it, so it must not become a head; otherwise the key
  // would show a conflict.
  EXPECT_EQ(headIDs("late"), std::vector<std::string>{second.VersionID});
  EXPECT_EQ(content(*s_->GetCurrent("b", "late")), "second");
  EXPECT_FALSE(conflicted("late"));

  ASSERT_TRUE(internals().withConn([](sqlite::Conn& c) -> Status {
    // A schema 4 database written by a binary that did not keep the heads.
    for (const char* sql : {"DELETE FROM heads", "DELETE FROM superseded", "DELETE FROM meta WHERE k = 'heads_indexed'",
                            "UPDATE meta SET v = '4' WHERE k = 'schema_version'"})
      if (auto e = c.exec(sql); !e) return e;
    return ok();
  }));
  // The version rows were left alone, so the heads can be rebuilt from them when the store opens.
  reopen();
  EXPECT_EQ(headIDs("k").size(), 2u);
  EXPECT_EQ(headIDs("late"), std::vector<std::string>{second.VersionID});
  EXPECT_TRUE(conflicted("k"));
  // A write after the rebuild must use the restored heads: next replaces rv, local stays, and the
  // count remains two.
  auto next = put("b", "k", "next");
  EXPECT_EQ(next.Predecessor, std::vector<std::string>{rv.VersionID});
  EXPECT_EQ(headIDs("k").size(), 2u);
  EXPECT_EQ(s_->GetCurrent("b", "k")->VersionID, next.VersionID);
}

TEST_F(VersionTest, ListConflictsLeavesOutDeletedBuckets) {
  ASSERT_TRUE(s_->CreateBucket("c", "c"));
  for (std::string b : {"b", "c"}) {
    auto base = put(b, "k", "base");
    auto s = *hlc::Parse(base.HLC);
    // This version and the next both name base and not each other, which makes two heads in each
    // bucket.
    ASSERT_TRUE(applyWith(*s_, remoteVersion(b, "k", "x", hlc::Stamp{s.WallMs + 5, 0, "p"}, {base.VersionID}), "x"));
    ASSERT_TRUE(applyWith(*s_, remoteVersion(b, "k", "y", hlc::Stamp{s.WallMs + 6, 0, "q"}, {base.VersionID}), "y"));
  }
  ASSERT_EQ(s_->ListConflicts()->size(), 2u);
  ASSERT_TRUE(s_->DeleteBucket("b"));
  auto cs = s_->ListConflicts();
  ASSERT_TRUE(cs) << cs.error().message();
  ASSERT_EQ(cs->size(), 1u);
  EXPECT_EQ((*cs)[0].Bucket, "c");
}

TEST_F(VersionTest, VersionJSONFieldsRoundTripThroughRows) {
  // A key with non-ASCII letters and a slash must come back unchanged.
  auto v = put("b", "ключ/фото.jpg", "x", "image/jpeg");
  auto got = s_->GetVersion("b", "ключ/фото.jpg", v.VersionID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Key, "ключ/фото.jpg");
  EXPECT_EQ(got->HLC, v.HLC);
  EXPECT_EQ(got->CreatedWall, v.CreatedWall);
  EXPECT_TRUE(got->Predecessor.empty());
}

// A caller that recorded the id beforehand finds the version under it; an id that is
// malformed or already names a blob is refused and leaves that blob as it was.
TEST_F(VersionTest, PutVersionWithChosenID) {
  const std::string id = s_->NewVersionID();
  auto v = s_->PutVersionWithID(id, "b", "k", "", readerFromString("mine"));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->VersionID, id);
  EXPECT_TRUE(*s_->HasVersion("b", "k", id));
  // The first id is well formed but taken. It is tried under another key, so the refusal cannot
  // depend on the key being the same.
  for (const std::string& bad : {id, std::string("not-an-id")}) {
    auto again = s_->PutVersionWithID(bad, "b", "other", "", readerFromString("intruder"));
    EXPECT_FALSE(again) << bad;
  }
  EXPECT_EQ(content(*s_->GetVersion("b", "k", id)), "mine");
  EXPECT_TRUE(s_->GetCurrent("b", "other").error().is(ErrNoSuchKey));
  EXPECT_EQ(tmpFiles(), 0u);
}

TEST_F(VersionTest, PutVersionFromFileAndCopyVersion) {
  std::string data(100000, 'z');
  auto path = s_->TmpDir() / "mp-upload";
  {
    // The inner scope closes the stream, so all bytes are written out before the store takes the
    // file.
    std::ofstream f(path, std::ios::binary);
    f << data;
  }
  BlobInfo info{sha256Hex(data), md5Hex(data), static_cast<std::int64_t>(data.size())};
  auto v = s_->PutVersionFromFile("b", "big", "application/zip", path, info);
  ASSERT_TRUE(v) << v.error().message();
  // The call consumes the file: it is gone from its old path after success and, as shown below,
  // after a refusal too.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(content(*v), data);
  EXPECT_EQ(v->ETag, info.ETag);

  // Wrong size: refused, the file is gone, nothing recorded.
  {
    std::ofstream f(path, std::ios::binary);
    f << "short";
  }
  // The file holds 5 bytes while info still says 100000.
  auto bad = s_->PutVersionFromFile("b", "big2", "", path, info);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrIntegrity));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(s_->GetCurrent("b", "big2").error().is(ErrNoSuchKey));
  // Deleted bucket: the file is dropped too.
  {
    std::ofstream f(path, std::ios::binary);
    f << data;
  }
  // The file matches info again, so the missing bucket is the one reason for the refusal.
  EXPECT_TRUE(s_->PutVersionFromFile("nob", "x", "", path, info).error().is(ErrNoSuchBucket));
  EXPECT_FALSE(std::filesystem::exists(path));

  auto c = s_->CopyVersion(*v, "b", "copy", "");
  ASSERT_TRUE(c) << c.error().message();
  // An empty content type in the copy call takes over the type of the source version.
  EXPECT_EQ(c->ContentType, "application/zip");
  EXPECT_EQ(c->ContentHash, v->ContentHash);
  EXPECT_EQ(content(*s_->GetCurrent("b", "copy")), data);
  EXPECT_NE(internals().blobPath(c->VersionID), internals().blobPath(v->VersionID));
  EXPECT_EQ(tmpFiles(), 0u);
}

}  // namespace
}  // namespace kivo::store::testing

// What the store promises across writers, restarts and releases: stamps that rise
// along every version chain however writers interleave, the node id a setup gives, and
// the schema version of the index database.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "fixture.hpp"
#include "hlc/hlc.hpp"
#include "store/sqlite.hpp"

namespace kivo::store::testing {
namespace {

using DurabilityTest = StoreTest;

// Every version of bucket/key with a predecessor carries a later stamp than each
// version it names.
void expectStampsRiseAlongChains(Store& s, std::string_view bucket, std::string_view key) {
  auto all = s.ListVersions(bucket, key);
  ASSERT_TRUE(all) << all.error().message();
  std::map<std::string, std::string> hlcOf;
  for (const auto& v : *all) hlcOf[v.VersionID] = v.HLC;
  for (const auto& v : *all) {
    for (const auto& p : v.Predecessor) {
      ASSERT_TRUE(hlcOf.contains(p)) << p;
      EXPECT_GT(compareHLC(v.HLC, hlcOf[p]), 0) << v.VersionID << " " << v.HLC << " supersedes " << p << " "
                                                << hlcOf[p];
    }
  }
}

// A writer still streaming its content when another writer of the same key commits
// must come after it in the chain and in stamp order.
TEST_F(DurabilityTest, SlowWriterCommittingLastCarriesTheLaterStamp) {
  ASSERT_TRUE(s_->CreateBucket("b", "b"));
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false, release = false;
  auto sent = std::make_shared<bool>(false);
  Reader slow = [&, sent](char* buf, std::size_t n) -> Result<std::size_t> {
    std::unique_lock lk(mu);
    reading = true;
    cv.notify_all();
    if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return release; })) return fail(Error("never released"));
    if (*sent || n == 0) return std::size_t{0};
    *sent = true;
    buf[0] = 's';
    return std::size_t{1};
  };
  Result<Version> slowPut = fail(Error("not run"));
  std::thread t([&] { slowPut = s_->PutVersion("b", "k", "", slow); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return reading; }));
  }
  Version fast = put("b", "k", "fast");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  t.join();
  ASSERT_TRUE(slowPut) << slowPut.error().message();
  EXPECT_EQ(slowPut->Predecessor, std::vector<std::string>{fast.VersionID});
  EXPECT_GT(compareHLC(slowPut->HLC, fast.HLC), 0);
  EXPECT_EQ(s_->GetCurrent("b", "k")->VersionID, slowPut->VersionID);
}

TEST_F(DurabilityTest, ConcurrentWritersOfOneKeyStampInChainOrder) {
  ASSERT_TRUE(s_->CreateBucket("b", "b"));
  put("b", "k", "first");
  constexpr int kThreads = 6, kEach = 8;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        // Contents of different sizes so the writers' blob writes take different times.
        std::string data(static_cast<std::size_t>(1 + (i * 7919 + j * 104729) % 200000), static_cast<char>('a' + i));
        if (j % 4 == 3) {
          (void)s_->DeleteObject("b", "k");
        } else {
          EXPECT_TRUE(s_->PutVersion("b", "k", "", readerFromString(std::move(data))));
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  expectStampsRiseAlongChains(*s_, "b", "k");
  // The current version is the newest by stamp: the chain and the listing agree.
  auto all = s_->ListVersions("b", "k");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->front().IsCurrent);
}

TEST_F(DurabilityTest, AdoptedNodeIDStampsEveryLaterWrite) {
  s_->AdoptNodeID("node-new");
  EXPECT_EQ(s_->NodeID(), "node-new");
  ASSERT_TRUE(s_->SeedDefaultBuckets());
  auto buckets = s_->ListBucketRecords();
  ASSERT_TRUE(buckets);
  ASSERT_FALSE(buckets->empty());
  for (const auto& b : *buckets) {
    EXPECT_EQ(b.AuthorNode, "node-new") << b.BucketID;
    EXPECT_EQ(hlc::Parse(b.CreatedHLC)->NodeID, "node-new") << b.BucketID;
    EXPECT_EQ(hlc::Parse(b.MetaHLC)->NodeID, "node-new") << b.BucketID;
  }
  const std::string bucket = buckets->front().BucketID;
  Version v = put(bucket, "k", "data");
  EXPECT_EQ(v.AuthorNode, "node-new");
  EXPECT_EQ(hlc::Parse(v.HLC)->NodeID, "node-new");
  auto del = s_->DeleteObject(bucket, "k");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->AuthorNode, "node-new");
  EXPECT_EQ(hlc::Parse(del->HLC)->NodeID, "node-new");
  // The clock keeps rising across the change.
  EXPECT_GT(compareHLC(del->HLC, v.HLC), 0);
}

// The schema_version of the index database, read with a connection of its own.
std::string schemaVersionIn(const std::filesystem::path& dir) {
  auto c = sqlite::Conn::open((dir / "index.db").string());
  if (!c) return "<" + c.error().message() + ">";
  auto s = (*c)->prepare("SELECT v FROM meta WHERE k = 'schema_version'");
  if (!s || !s->step().value_or(false)) return "";
  return s->colText(0);
}

TEST_F(DurabilityTest, NewerOrUnreadableSchemaIsRefusedAndLeftAlone) {
  ASSERT_TRUE(s_->CreateBucket("b", "b"));
  put("b", "k", "kept");
  struct Case {
    const char* stored;
    bool tooNew;
  };
  for (const Case& c : {Case{"10", true}, Case{"1000", true}, Case{"four", false}, Case{"-1", false}}) {
    ASSERT_TRUE(internals().withConn([&](sqlite::Conn& conn) -> Status {
      auto s = conn.prepare("UPDATE meta SET v = ? WHERE k = 'schema_version'");
      if (!s) return fail(s.error());
      return s->args(c.stored).exec();
    }));
    ASSERT_TRUE(s_->Close());
    s_.reset();
    std::ofstream(dir_ / "tmp" / "upload-in-flight") << "x";
    auto r = Store::Open(Options{dir_.string(), "node-a"});
    ASSERT_FALSE(r.has_value()) << c.stored;
    EXPECT_EQ(r.error().is(ErrSchemaTooNew), c.tooNew) << r.error().message();
    EXPECT_NE(r.error().message().find(c.tooNew ? "newer" : "schema version"), std::string::npos)
        << r.error().message();
    // Nothing was changed: not the version, not tmp/.
    EXPECT_EQ(schemaVersionIn(dir_), c.stored);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "tmp" / "upload-in-flight"));
    // Put back, the database opens and serves as before.
    auto back = sqlite::Conn::open((dir_ / "index.db").string());
    ASSERT_TRUE(back);
    ASSERT_TRUE((*back)->exec("UPDATE meta SET v = '9' WHERE k = 'schema_version'"));
    back->reset();
    reopen();
    EXPECT_EQ(content(*s_->GetCurrent("b", "k")), "kept");
  }
}

// A data directory written by the release before schema 5 (tests/store/fixtures/schema4:
// that release's store, node "fixture-node", opened on an empty directory, then
// SeedDefaultBuckets, photos/a.txt put twice ("first", "second"), documents/b.txt put
// ("bee") and deleted, music/c.bin put (3000 bytes 'a'..'z' repeated), Close) opens,
// migrates and serves.
TEST(StoreRelease, DataDirectoryOfThePreviousReleaseOpensAndServes) {
  const auto dir = makeTempDir();
  std::filesystem::copy(std::filesystem::path(KIVO_STORE_FIXTURES) / "schema4", dir,
                        std::filesystem::copy_options::recursive);
  ASSERT_EQ(schemaVersionIn(dir), "4");
  auto opened = Store::Open(Options{dir.string(), "fixture-node"});
  ASSERT_TRUE(opened) << opened.error().message();
  Store& s = **opened;
  EXPECT_EQ(schemaVersionIn(dir), "9");
  auto buckets = s.ListBuckets();
  ASSERT_TRUE(buckets);
  EXPECT_EQ(buckets->size(), DefaultBuckets.size());
  auto read = [&](const Version& v) {
    auto f = s.Open(v);
    return f ? f->readAll().value_or("<read failed>") : "<" + f.error().message() + ">";
  };
  const std::string photos = *s.BucketIDByName("photos"), documents = *s.BucketIDByName("documents"),
                    music = *s.BucketIDByName("music");
  auto a = s.GetCurrent(photos, "a.txt");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(read(*a), "second");
  auto history = s.ListVersions(photos, "a.txt");
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ(a->Predecessor, std::vector<std::string>{history->back().VersionID});
  EXPECT_EQ(read(history->back()), "first");
  EXPECT_TRUE(s.GetCurrent(documents, "b.txt").error().is(ErrNoSuchKey));
  EXPECT_EQ(s.ListVersions(documents, "b.txt")->size(), 2u);
  auto c = s.GetCurrent(music, "c.bin");
  ASSERT_TRUE(c) << c.error().message();
  std::string pattern;
  for (int i = 0; i < 3000; ++i) pattern.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(read(*c), pattern);
  EXPECT_EQ(c->ContentHash, sha256Hex(pattern));
  // The migration rebuilt the heads: a write supersedes exactly the current version.
  auto next = s.PutVersion(photos, "a.txt", "text/plain", readerFromString("third"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Predecessor, std::vector<std::string>{a->VersionID});
  EXPECT_GT(compareHLC(next->HLC, a->HLC), 0);
  EXPECT_TRUE(s.ListConflicts()->empty());
  ASSERT_TRUE(s.Close());
  // Opened again, nothing more to migrate.
  auto again = Store::Open(Options{dir.string(), "fixture-node"});
  ASSERT_TRUE(again) << again.error().message();
  auto third = (*again)->GetCurrent(photos, "a.txt");
  ASSERT_TRUE(third) << third.error().message();
  auto f = (*again)->Open(*third);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->readAll().value_or(""), "third");
  EXPECT_EQ(schemaVersionIn(dir), "9");
  (void)(*again)->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kivo::store::testing

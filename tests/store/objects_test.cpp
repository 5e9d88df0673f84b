/*
 * Checks how the store lists and searches current objects: by prefix, by key range and by text
 * across buckets. The tests share a fixture that opens a store with one bucket, fill it through
 * uploads or directly with index rows, and compare the returned keys in order. Direct rows need
 * two steps in one write transaction: the version is inserted, then its key's current entry is
 * recomputed. One test takes SQLite's own LIKE query as the reference for prefix matching.
 */
#include <random>
#include <set>

#include "remote.hpp"
#include "store/internal.hpp"

namespace kivo::store::testing {
namespace {

// A failed result gives the same empty list as a listing without matches, so the error cases below
// look at error() instead.
std::vector<std::string> keysOf(const Result<std::vector<ObjectInfo>>& r) {
  std::vector<std::string> out;
  if (r)
    for (const auto& o : *r) out.push_back(o.Key);
  return out;
}

class ObjectsTest : public StoreTest {
 protected:
  // The base SetUp has to come first because s_ is used straight after it. Id and name are both
  // "b", so either kind of lookup finds this bucket.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(s_->CreateBucket("b", "b"));
  }
};

TEST_F(ObjectsTest, PrefixListingLiteralWildcardsCaseAndOrder) {
  for (std::string k : {"a_1", "ab1", "a%x", "a\\z", "Apple", "apple", "b/1", "banana", "\xd1\x84oto", "zz",
                        "\xff\xff", "\xff\xfe"})
    put("b", k, "x");
  // Deleting leaves the key with a delete marker as its current version. It must stay out of every
  // listing, so the full count below is 12, not 13.
  put("b", "gone", "x");
  ASSERT_TRUE(s_->DeleteObject("b", "gone"));
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"a_", {"a_1"}},
      {"a%", {"a%x"}},
      {"a\\", {"a\\z"}},
      {"A", {"Apple", "a%x", "a\\z", "a_1", "ab1", "apple"}},  // ASCII letters match either case
      {"app", {"Apple", "apple"}},
      {"b/", {"b/1"}},
      {"\xd1\x84", {"\xd1\x84oto"}},
      {"\xff", {"\xff\xfe", "\xff\xff"}},
      {"gone", {}},
      {"nomatch", {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(keysOf(s_->ListObjects("b", tc.prefix, 0)), tc.want) << tc.prefix;
  // A negative limit acts like 0: the default applies and all 12 keys come back.
  auto all = s_->ListObjects("b", "", -5);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 12u);
  // std::string compares bytes as unsigned, so the keys starting with 0xff sort last and "Apple"
  // comes before "a%x".
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(), [](auto& a, auto& b) { return a.Key < b.Key; }));
  EXPECT_EQ(keysOf(s_->ListObjects("b", "", 2)), (std::vector<std::string>{"Apple", "a%x"}));
  auto one = s_->ListObjects("b", "zz", 0);
  ASSERT_EQ(one->size(), 1u);
  auto cur = s_->GetCurrent("b", "zz");
  EXPECT_EQ((*one)[0].VersionID, cur->VersionID);
  EXPECT_EQ((*one)[0].ETag, cur->ETag);
  EXPECT_EQ((*one)[0].Size, 1);
  EXPECT_EQ((*one)[0].ContentType, "text/plain");
  EXPECT_EQ((*one)[0].LastModified, cur->CreatedWall);
}

// The listing seeks between the case variants of the prefix instead of letting
// SQLite filter with LIKE; compare it with SQLite's own LIKE over random keys.
TEST_F(ObjectsTest, ListingAgreesWithSQLiteLike) {
  // The fixed seed, with plain remainders instead of library distributions, gives the same keys
  // and prefixes on every run, so a failing round can be repeated.
  std::mt19937 rng(3);
  const std::string alphabet = "aAbBzZ_%\\/.09~\x7f";
  auto randomText = [&](size_t maxLen) {
    std::string k;
    size_t n = rng() % (maxLen + 1);
    for (size_t i = 0; i < n; ++i) {
      // Values 15 to 18 wrap around the 15-character alphabet to "aAbB", which makes those letters
      // twice as likely and case variants more frequent.
      int r = static_cast<int>(rng() % 20);
      if (r == 19) k += "\xd0\xa4";  // a Cyrillic letter, matched exactly
      else k.push_back(alphabet[static_cast<size_t>(r) % alphabet.size()]);
    }
    return k;
  };
  std::set<std::string> keys;
  // The set drops duplicates, so the loop runs until there are 400 distinct, non-empty keys.
  while (keys.size() < 400) {
    auto k = randomText(6);
    if (!k.empty()) keys.insert(k);
  }
  ASSERT_TRUE(internals().withWriteTx([&](Tx& tx) -> Status {
    int i = 0;
    for (const auto& k : keys) {
      // Indexes 0, 7, ... 399 become delete markers: 58 of the 400 keys, which both the listing
      // and the reference query must leave out.
      auto v = remoteVersion("b", k, "", hlc::Stamp{1, 0, "n"}, {}, i++ % 7 == 0);  // some delete markers
      if (auto st = insertVersionTx(tx, v); !st) return st;
      // The reference query joins through current, so a version row alone would not make its key
      // appear.
      if (auto r = recomputeCurrentTx(tx, "b", k); !r) return fail(r.error());
    }
    return ok();
  }));
  for (int round = 0; round < 300; ++round) {
    std::string prefix = round % 3 == 0 ? randomText(2) : randomText(4);
    // A limit of 3 tests where the listing is cut off; 1000 exceeds the 400 keys, so those rounds
    // compare complete results.
    int limit = round % 4 == 0 ? 3 : 1000;
    std::vector<std::string> want;
    ASSERT_TRUE(internals().withConn([&](sqlite::Conn& c) -> Status {
      auto q = c.prepare(
          "SELECT c.key FROM current c JOIN versions v ON v.bucket = c.bucket AND v.key = c.key AND "
          "v.version_id = c.version_id WHERE c.bucket = 'b' AND v.deleted = 0 AND c.key LIKE ? ESCAPE '\\' "
          "ORDER BY c.key LIMIT ?");
      // The prefix is escaped before the final % is added, which leaves that % as the sole
      // wildcard: "a_" becomes "a\_%" and matches "a_1" but not "ab1".
      q->args(escapeLike(prefix) + "%", limit);
      while (q->step().value_or(false)) want.push_back(q->colText(0));
      return ok();
    }));
    EXPECT_EQ(keysOf(s_->ListObjects("b", prefix, limit)), want) << "prefix " << prefix;
  }
}

TEST_F(ObjectsTest, ListingDefaultLimitAndDeletedBucket) {
  // Rows only (no blob files): the listing reads the index alone, and 1005 fsynced
  // uploads would make this test slow.
  ASSERT_TRUE(internals().withWriteTx([&](Tx& tx) -> Status {
    // Five rows more than the default limit of 1000, so that the cut shows.
    for (int i = 0; i < 1005; ++i) {
      char k[16];
      std::snprintf(k, sizeof k, "k%05d", i);
      auto v = remoteVersion("b", k, "", hlc::Stamp{1, 0, "n"}, {});
      if (auto st = insertVersionTx(tx, v); !st) return st;
      if (auto r = recomputeCurrentTx(tx, "b", k); !r) return fail(r.error());
    }
    return ok();
  }));
  EXPECT_EQ(s_->ListObjects("b", "", 0)->size(), 1000u);
  // An explicit limit may exceed 1000: that number is a default, not a cap.
  EXPECT_EQ(s_->ListObjects("b", "", 1005)->size(), 1005u);
  ASSERT_TRUE(s_->DeleteBucket("b"));
  EXPECT_TRUE(s_->ListObjects("b", "", 0).error().is(ErrNoSuchBucket));
  EXPECT_TRUE(s_->ListObjects("nob", "", 0).error().is(ErrNoSuchBucket));
}

TEST_F(ObjectsTest, RangeListingForPages) {
  ASSERT_TRUE(s_->CreateBucket("other", "other"));
  // '0' is the byte right after '/', so "b0" is the first possible key past everything that starts
  // with "b/" and serves below as the exclusive end of that range.
  for (std::string k : {"a", "b/1", "b/2", "b0", "c"}) put("b", k, "x");
  put("b", "b/gone", "x");
  ASSERT_TRUE(s_->DeleteObject("b", "b/gone"));
  // This key would fall inside the "b/" range, so it shows up if the listing strays into another
  // bucket.
  put("other", "b/9", "x");
  auto id = s_->BucketIDByName("b");
  ASSERT_TRUE(id);
  using Keys = std::vector<std::string>;
  const std::optional<std::string> none;
  EXPECT_EQ(keysOf(s_->ListObjectsFrom(*id, "", true, none, 10)), (Keys{"a", "b/1", "b/2", "b0", "c"}));
  EXPECT_EQ(keysOf(s_->ListObjectsFrom(*id, "b/1", true, std::string("b0"), 10)), (Keys{"b/1", "b/2"}));
  // With the flag false the start key itself is skipped, so a page can continue from the last key
  // of the one before without repeating it.
  EXPECT_EQ(keysOf(s_->ListObjectsFrom(*id, "b/1", false, std::string("b0"), 10)), (Keys{"b/2"}));
  EXPECT_EQ(keysOf(s_->ListObjectsFrom(*id, "a", false, none, 2)), (Keys{"b/1", "b/2"}));
  EXPECT_EQ(keysOf(s_->ListObjectsFrom(*id, "c", false, none, 10)), Keys{});
}

TEST_F(ObjectsTest, SearchUnicodeBucketsAndLimits) {
  const std::string t = hlc::Stamp{1, 0, "r"}.Encode();
  // Applying a peer's record gives a second bucket, id "b3", the name "b" already in use here, so
  // results can tie on bucket name.
  ASSERT_TRUE(*s_->ApplyRemoteBucket(BucketRecord{"b3", "b", t, "r", false, "", 1, "", "", t}));
  ASSERT_TRUE(s_->CreateBucket("d", "aaa-first"));
  put("b", "фото/отпуск.jpg", "x");
  put("b3", "ФОТО-2.jpg", "x");
  put("d", "Mein Фото", "x");
  put("b", "other.txt", "x");
  put("b", "фото-deleted", "x");
  ASSERT_TRUE(s_->DeleteObject("b", "фото-deleted"));
  // Search matches anywhere in the key and ignores case for Cyrillic too, unlike the prefix
  // listing, which folds ASCII letters alone.
  auto r = s_->SearchObjects("ФОТО", 0);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].BucketName, "aaa-first");  // by bucket name, then key
  EXPECT_EQ((*r)[0].Key, "Mein Фото");
  // Both buckets are named "b": then by key, byte-wise (capital Cyrillic first).
  EXPECT_EQ((*r)[1].BucketID, "b3");
  // Capital Ф is encoded as D0 A4 and small ф as D1 84, hence this order.
  EXPECT_EQ((*r)[1].Key, "ФОТО-2.jpg");
  EXPECT_EQ((*r)[2].BucketID, "b");
  EXPECT_EQ((*r)[2].BucketName, "b");
  EXPECT_EQ((*r)[2].Key, "фото/отпуск.jpg");
  EXPECT_EQ(s_->SearchObjects("фото", 1)->size(), 1u);
  EXPECT_TRUE(s_->SearchObjects("   ", 0)->empty());
  EXPECT_TRUE(s_->SearchObjects("", 0)->empty());
  EXPECT_EQ(s_->SearchObjects("фото ", 0)->size(), 0u);  // the query is used untrimmed
  EXPECT_EQ(s_->SearchObjects(" фото", 0)->size(), 1u);  // "Mein Фото"
  EXPECT_EQ(s_->SearchObjects("%", 0)->size(), 0u);       // no wildcard meaning
  ASSERT_TRUE(s_->DeleteBucket("d"));
  EXPECT_EQ(s_->SearchObjects("фото", 0)->size(), 2u);
  // Search of a blank query does not touch the database, so it works even closed.
  ASSERT_TRUE(s_->Close());
  EXPECT_TRUE(s_->SearchObjects("  ", 0).has_value());
  EXPECT_TRUE(s_->SearchObjects("x", 0).error().is(ErrClosed));
}

}  // namespace
}  // namespace kivo::store::testing

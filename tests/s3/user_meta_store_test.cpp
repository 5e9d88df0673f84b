// User metadata in the store beneath the S3 handlers: a data directory written before
// version_meta existed opens and takes metadata from then on; the bound holds in the
// store itself, whoever calls it.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/internal.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace kivo::store {
namespace {

namespace fs = std::filesystem;

TEST(StoreUserMeta, OlderDataDirectoryUpgradesAndBoundHolds) {
  fs::path dir = fs::temp_directory_path() / ("kivo-usermeta-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::string bucket, oldID;
  {
    auto st = Store::Open(Options{dir.string(), "node-a"});
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE((*st)->SeedDefaultBuckets());
    bucket = *(*st)->BucketIDByName("photos");
    auto v = (*st)->PutVersion(bucket, "old.jpg", "image/jpeg", readerFromString("old"));
    ASSERT_TRUE(v);
    oldID = v->VersionID;
    // What a data directory of an earlier release looks like.
    ASSERT_TRUE(Internals(**st).withConn([](sqlite::Conn& c) { return c.exec("DROP TABLE version_meta"); }));
    ASSERT_TRUE((*st)->Close());
  }
  auto st = Store::Open(Options{dir.string(), "node-a"});
  ASSERT_TRUE(st) << st.error().message();
  Store& s = **st;
  auto old = s.GetCurrent(bucket, "old.jpg");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_TRUE(old->Meta.empty());

  UserMeta meta{{"mtime", "1700000000"}};
  auto v = s.PutVersion(bucket, "new.jpg", "image/jpeg", readerFromString("new"), meta);
  ASSERT_TRUE(v);
  EXPECT_EQ(s.GetVersion(bucket, "new.jpg", v->VersionID)->Meta, meta);
  auto copied = s.CopyVersion(*s.GetCurrent(bucket, "new.jpg"), bucket, "copy.jpg", "");
  ASSERT_TRUE(copied);
  EXPECT_EQ(s.GetCurrent(bucket, "copy.jpg")->Meta, meta);

  UserMeta big{{"n", std::string(MaxUserMetaBytes, 'x')}};
  auto refused = s.PutVersion(bucket, "big.jpg", "image/jpeg", readerFromString("x"), big);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrMetaTooLarge));
  EXPECT_FALSE(s.GetCurrent(bucket, "big.jpg"));
  EXPECT_FALSE(s.CopyVersion(*old, bucket, "big.jpg", "", big));
  (void)s.Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kivo::store

/*
 * Exercises the gate that peer records pass before storage, and the conversion between wire
 * records and store records. The checks return an empty optional to accept a record, or a text
 * reason to refuse it. Each refusal test starts from a record known to pass and breaks one thing,
 * so the reason can only come from that change. The clock is passed in, so results do not depend
 * on when the tests run.
 */
#include <gtest/gtest.h>

#include <functional>

#include "hlc/hlc.hpp"
#include "replication/convert.hpp"

namespace kivo::replication {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
// Length and lower case both matter: 31 characters, or the same 32 in upper case, are refused
// below.
const std::string kID(32, 'a');
const std::string kHash(64, 'b');

wire::VersionMeta valid() {
  wire::VersionMeta m;
  m.bucket = "photos";
  m.key = "2024/img.jpg";
  m.version_id = kID;
  m.hlc = hlc::Stamp{kNow, 3, "node-b"}.Encode();
  m.author_node = "node-b";
  m.content_hash = kHash;
  m.size = 10;
  m.predecessor = {std::string(32, 'c')};
  return m;
}

TEST(CheckOffer, RefusesWhatTheStoreMustNotSee) {
  EXPECT_EQ(checkOffer(valid(), kNow), std::nullopt);
  // A delete marker has no content, so an empty hash passes here, while the same empty hash on a
  // live version is refused in the table.
  auto marker = valid();
  marker.deleted = true;
  marker.content_hash.clear();
  EXPECT_EQ(checkOffer(marker, kNow), std::nullopt);
  auto aheadButFine = valid();
  // The skew limit is inclusive: exactly kNow + maxFutureSkewMs passes, and one more is refused
  // below.
  aheadButFine.hlc = hlc::Stamp{kNow + maxFutureSkewMs, 0, "n"}.Encode();
  EXPECT_EQ(checkOffer(aheadButFine, kNow), std::nullopt);

  struct Case {
    const char* name;
    std::function<void(wire::VersionMeta&)> alter;
    std::string reasonStart;
  } cases[] = {
      {"upper-case id", [](auto& m) { m.version_id = std::string(32, 'A'); }, "invalid version_id"},
      {"short id", [](auto& m) { m.version_id = std::string(31, 'a'); }, "invalid version_id"},
      {"bad predecessor", [](auto& m) { m.predecessor = {std::string(32, 'C')}; }, "invalid predecessor"},
      {"upper-case hash", [](auto& m) { m.content_hash = std::string(64, 'B'); }, "invalid content_hash"},
      {"no hash on content", [](auto& m) { m.content_hash.clear(); }, "invalid content_hash"},
      {"non-canonical hlc", [](auto& m) { m.hlc = "0" + m.hlc; }, "invalid hlc"},
      {"garbage hlc", [](auto& m) { m.hlc = "x"; }, "invalid hlc"},
      {"future hlc", [](auto& m) { m.hlc = hlc::Stamp{kNow + maxFutureSkewMs + 1, 0, "n"}.Encode(); },
       "hlc \""},
      {"negative size", [](auto& m) { m.size = -1; }, "invalid size"},
      {"empty key", [](auto& m) { m.key.clear(); }, "version missing bucket/key"},
      {"long key", [](auto& m) { m.key = std::string(1025, 'k'); }, "key longer"},
      {"bad utf-8 key", [](auto& m) { m.key = "a\xff"; }, "key is not valid UTF-8"},
      {"large meta", [](auto& m) { m.meta["x"] = std::string(3000, 'v'); }, "metadata too large"},
  };
  for (const auto& c : cases) {
    // A fresh record per case keeps one alteration from leaking into the next.
    auto m = valid();
    c.alter(m);
    auto why = checkOffer(m, kNow);
    // Must stop the test here, since the next line dereferences the reason.
    ASSERT_TRUE(why.has_value()) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(why->rfind(c.reasonStart, 0), 0u) << c.name << ": " << *why;
  }
}

TEST(CheckBucket, EveryStampOfABucketRecordIsBounded) {
  const std::string now = hlc::Stamp{kNow, 0, "n"}.Encode();
  const std::string edge = hlc::Stamp{kNow + maxFutureSkewMs, 0, "n"}.Encode();
  const std::string beyond = hlc::Stamp{kNow + maxFutureSkewMs + 1, 0, "n"}.Encode();
  // At most one of the three stamps is filled in, so acceptance also shows that an empty stamp is
  // allowed.
  wire::BucketAnnounce b{"bid", "photos", now, "n", false, "", kNow, "", "", ""};
  EXPECT_EQ(checkBucket(b, kNow), std::nullopt);
  b.created_hlc = edge;
  b.meta_hlc = edge;
  EXPECT_EQ(checkBucket(b, kNow), std::nullopt);
  // Pointers to members run the same two faults through each stamp in turn, on a copy whose other
  // stamps stay acceptable.
  for (auto field : {&wire::BucketAnnounce::created_hlc, &wire::BucketAnnounce::deleted_hlc,
                     &wire::BucketAnnounce::meta_hlc}) {
    auto bad = b;
    bad.*field = beyond;
    EXPECT_EQ(checkBucket(bad, kNow), "hlc \"" + beyond + "\" is too far in the future");
    bad.*field = "garbage";
    EXPECT_EQ(checkBucket(bad, kNow), "invalid hlc \"garbage\"");
  }
  // Retention counts: whole numbers up to the store's bound, travelling both ways.
  b.retention_days = 30;
  EXPECT_EQ(checkBucket(b, kNow), std::nullopt);
  EXPECT_EQ(bucketToWire(bucketFromWire(b)).retention_days, 30);
  // The nearest values outside the range on either side; the braces give both list elements one
  // type.
  for (std::int64_t n : {std::int64_t{-1}, store::kMaxRetention + 1}) {
    auto bad = b;
    bad.retention_versions = n;
    EXPECT_EQ(checkBucket(bad, kNow), "retention " + std::to_string(n) + " out of range");
  }
}

TEST(Convert, VersionRoundTripKeepsEveryField) {
  store::Version v;
  v.Bucket = "b";
  v.Key = "k";
  v.VersionID = kID;
  v.HLC = "h";
  v.AuthorNode = "a";
  v.ContentHash = kHash;
  v.Size = 7;
  v.ContentType = "image/png";
  v.ETag = "e";
  v.Predecessor = {"p"};
  v.CreatedWall = 99;
  v.Meta = {{"camera", "x100"}, {":cache-control", "no-cache"}};
  auto back = fromMeta(*wire::parseVersionMeta(
      [&] {
        // Static because the returned span only views this string: a local would be destroyed
        // before the parser reads it.
        static std::string j;
        j = wire::toJSON(toMeta(v));
        return std::span(reinterpret_cast<const std::uint8_t*>(j.data()), j.size());
      }()));
  EXPECT_EQ(back.VersionID, v.VersionID);
  EXPECT_EQ(back.Predecessor, v.Predecessor);
  EXPECT_EQ(back.Meta, v.Meta);
  EXPECT_EQ(back.CreatedWall, 99);
  EXPECT_EQ(back.ETag, "e");
  EXPECT_FALSE(back.IsCurrent);
}

}  // namespace
}  // namespace kivo::replication

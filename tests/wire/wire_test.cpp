/*
 * Checks the bytes that peers exchange, from the outer frame to the JSON bodies inside it. Encode
 * puts a type byte and a MAC in front of a payload; Decode verifies them with the same key and
 * returns type and payload, which DecodeBlobChunk or one of the parse functions then reads.
 * Batches of versions can also pass through deflate and back through a size-limited inflate.
 * Offsets, member order and error texts are spelled out here, so a change to the format shows up
 * as a failure.
 */
#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include <cstring>
#include <functional>

#include "wire/bodies.hpp"
#include "wire/deflate.hpp"
#include "wire/frame.hpp"

namespace kivo::wire {
namespace {

// Looks like hex but is used as 32 text bytes; decoding it to 16 bytes first would give a
// different MAC.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Only a view: the string must outlive the span. A temporary passed straight into a call lasts
// long enough, until the end of that full expression.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Frame, LayoutIsTypeThenHMACOfTypeAndPayloadThenPayload) {
  const std::string payload = R"({"content_hash":"ab"})";
  Bytes f = Encode(kKey, TypeBlobEnd, payload);
  // 33 is one type byte plus the 32 bytes of an HMAC-SHA-256.
  ASSERT_EQ(f.size(), 33 + payload.size());
  EXPECT_EQ(f[0], 8);
  // The MAC is HMAC-SHA-256 over the type byte followed by the payload, keyed with the
  // secret's text bytes.
  std::string msg = std::string(1, '\x08') + payload;
  // Computed with OpenSSL directly, so an error shared by Encode and Decode cannot hide behind a
  // successful round trip.
  unsigned char want[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), kKey.data(), int(kKey.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
       want, &n);
  EXPECT_EQ(0, std::memcmp(f.data() + 1, want, 32));
  EXPECT_EQ(std::string(f.begin() + 33, f.end()), payload);

  auto d = Decode(kKey, f);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, TypeBlobEnd);
  EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), payload);
}

TEST(Frame, DecodeRefusesShortAlteredAndForeignFrames) {
  // A frame without payload is the smallest valid one: the header alone, 33 bytes.
  Bytes empty = Encode(kKey, TypeHello, std::string_view{});
  ASSERT_EQ(empty.size(), 33u);
  auto d = Decode(kKey, empty);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->payload.empty());

  // One byte less than the header is reported as short, not as an authentication failure.
  EXPECT_EQ(Decode(kKey, std::span(empty).first(32)).error().message(), "wire: short frame");

  Bytes f = Encode(kKey, TypeVersionAnnounce, "{}");
  // One change for each region of the frame. The type is covered by the MAC too, so a frame cannot
  // be relabelled as another kind while its payload stays intact.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> alter;
  } cases[] = {
      {"type", [](Bytes& b) { b[0] = TypeVersionMeta; }},
      {"mac", [](Bytes& b) { b[5] ^= 1; }},
      {"payload", [](Bytes& b) { b.back() ^= 1; }},
  };
  for (const auto& c : cases) {
    // Each case alters a fresh copy, so a failure belongs to that change alone.
    Bytes g = f;
    c.alter(g);
    auto r = Decode(kKey, g);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "wire: authentication failed") << c.name;
  }
  EXPECT_FALSE(Decode("ffffffffffffffffffffffffffffffff", f));
}

TEST(Frame, BlobChunkLayout) {
  // The hash travels as raw bytes, so its letter case is lost: 64 times 'A' becomes 32 bytes of
  // 0xAA and decodes to lowercase.
  const std::string upper(64, 'A');
  const std::string data = "hello";
  auto f = EncodeBlobChunk(kKey, upper, 1, bytesOf(data));
  ASSERT_TRUE(f);
  // The chunk's own header is 36 bytes, 32 for the hash and 4 for the sequence number, and sits
  // between the frame header and the data.
  ASSERT_EQ(f->size(), 33 + 36 + data.size());
  EXPECT_EQ((*f)[0], TypeBlobChunk);
  for (int i = 0; i < 32; ++i) EXPECT_EQ((*f)[33 + i], 0xAA);
  // The sequence number is big-endian: 1 is sent as 00 00 00 01, at offsets 65 to 68.
  EXPECT_EQ((*f)[65], 0);
  EXPECT_EQ((*f)[66], 0);
  EXPECT_EQ((*f)[67], 0);
  EXPECT_EQ((*f)[68], 1);
  auto d = Decode(kKey, *f);
  ASSERT_TRUE(d);
  auto c = DecodeBlobChunk(d->payload);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->contentHash, std::string(64, 'a'));
  EXPECT_EQ(c->seq, 1u);
  EXPECT_EQ(std::string(c->data.begin(), c->data.end()), data);

  std::vector<std::uint8_t> full(DefaultChunkSize);
  // A full chunk makes 33 + 36 + 16384 = 16453 bytes.
  EXPECT_EQ(EncodeBlobChunk(kKey, std::string(64, 'b'), 0, full)->size(), 16453u);

  EXPECT_EQ(EncodeBlobChunk(kKey, std::string(63, 'a'), 0, {}).error().message(),
            "wire: bad content_hash \"" + std::string(63, 'a') + "\"");
  // Right length but one character that is not a hex digit; the length check alone would let it
  // through.
  EXPECT_FALSE(EncodeBlobChunk(kKey, std::string(63, 'a') + "g", 0, {}));
  EXPECT_EQ(DecodeBlobChunk(std::span(full).first(35)).error().message(), "wire: short frame");
}

TEST(Bodies, MembersInOrderAndOmitEmpty) {
  // What is left out differs by member. An offset of 0 and an empty reason vanish, while accepted
  // and deleted are written even when false. Retention values and the purge summary are optional,
  // so a 0 that was set is written and only an unset one is missing. An empty predecessor list
  // becomes null in VersionMeta but is dropped from a purge record.
  struct Case {
    std::string got, want;
  } cases[] = {
      {toJSON(BlobRequest{"h", 0}), R"({"content_hash":"h"})"},
      {toJSON(BlobRequest{"h", 16384}), R"({"content_hash":"h","offset":16384})"},
      {toJSON(VersionAck{"b", "k", "v", true, ""}), R"({"bucket":"b","key":"k","version_id":"v","accepted":true})"},
      {toJSON(VersionAck{"b", "k", "v", false, "have"}),
       R"({"bucket":"b","key":"k","version_id":"v","accepted":false,"reason":"have"})"},
      {toJSON(BucketAnnounce{"id", "n", "h1", "a", false, "", 5, "", "", ""}),
       R"({"bucket_id":"id","name":"n","created_hlc":"h1","author_node":"a","deleted":false,"created_wall":5})"},
      {toJSON(BucketAnnounce{"id", "n", "h1", "a", true, "h2", 5, "i", "l", "h3"}),
       R"({"bucket_id":"id","name":"n","created_hlc":"h1","author_node":"a","deleted":true,"deleted_hlc":"h2",)"
       R"("created_wall":5,"icon":"i","label":"l","meta_hlc":"h3"})"},
      {toJSON(BucketAnnounce{"id", "n", "h1", "a", false, "", 5, "", "", "h3", 30, 0}),
       R"({"bucket_id":"id","name":"n","created_hlc":"h1","author_node":"a","deleted":false,"created_wall":5,)"
       R"("meta_hlc":"h3","retention_days":30,"retention_versions":0})"},
      {toJSON(VersionMeta{"b", "k", "v", "h", "a", "", 0, "", "", true, {}, 7, {}, {}}),
       R"({"bucket":"b","key":"k","version_id":"v","hlc":"h","author_node":"a","content_hash":"","size":0,)"
       R"("content_type":"","etag":"","deleted":true,"predecessor":null,"created_wall":7})"},
      {toJSON(VersionMeta{"b", "k", "v", "h", "a", "c", 3, "t", "e", false, {"p1"}, 7, {{"color", "red"}}, "YWJj"}),
       R"({"bucket":"b","key":"k","version_id":"v","hlc":"h","author_node":"a","content_hash":"c","size":3,)"
       R"("content_type":"t","etag":"e","deleted":false,"predecessor":["p1"],"created_wall":7,)"
       R"("meta":{"color":"red"},"data":"YWJj"})"},
      {toJSON(VersionWant{"b", {{"k", "v"}}, 4096}),
       R"({"bucket":"b","versions":[{"key":"k","version_id":"v"}],"inline_max":4096})"},
      {toJSON(Digest{"b", {}, std::nullopt}), R"({"bucket":"b","shards":[]})"},
      {toJSON(Digest{"b", {}, PurgeSummary{0, ""}}), R"({"bucket":"b","shards":[],"purges":{"count":0,"digest":""}})"},
      {toJSON(PurgeRecords{"b", {{"k", "v", "h", "a", {}}, {"k", "w", "h", "a", {"v"}}}}),
       R"({"bucket":"b","records":[{"key":"k","version_id":"v","hlc":"h","author_node":"a"},)"
       R"({"key":"k","version_id":"w","hlc":"h","author_node":"a","predecessor":["v"]}]})"},
      {toJSON(DigestRefs{"b", "01", {{"k", "v"}}}), R"({"bucket":"b","shard":"01","refs":[{"key":"k","version_id":"v"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Bodies, VersionBatchesAndTheirCompression) {
  // The batch is built from records that are already JSON text, so each one is rendered first and
  // then joined.
  std::vector<std::string> records{toJSON(VersionMeta{"b", "k1", "v1", "h", "a", "c", 3, "t", "e", false, {}, 7, {}, "YWJj"}),
                                   toJSON(VersionMeta{"b", "k2", "v2", "h", "a", "", 0, "", "", true, {"v1"}, 8, {}, {}})};
  const std::string text = versionBatchJSON(records);
  auto packed = deflate(text);
  EXPECT_LT(packed.size(), text.size());
  // The limit is inclusive: a text of exactly that many bytes still inflates.
  auto back = inflate(bytesOf(packed), text.size());
  ASSERT_TRUE(back) << back.error().message();
  auto b = parseVersionBatch(bytesOf(*back));
  ASSERT_TRUE(b);
  ASSERT_EQ(b->versions.size(), 2u);
  EXPECT_EQ(b->versions[0].data, "YWJj");
  EXPECT_TRUE(b->versions[1].deleted);
  EXPECT_EQ(b->versions[1].predecessor, std::vector<std::string>{"v1"});
  EXPECT_TRUE(parseVersionBatch(bytesOf(versionBatchJSON({}))));

  // What a peer's frame inflates to is bounded; a stream that is not one is refused.
  const std::string big(200000, 'x');
  // 200000 equal characters pack into very little, so the size of the packed input says nothing
  // about the output. One byte below the real size must already fail.
  EXPECT_FALSE(inflate(bytesOf(deflate(big)), big.size() - 1));
  EXPECT_TRUE(inflate(bytesOf(deflate(big)), big.size()));
  EXPECT_FALSE(inflate(bytesOf(text), 1 << 20));
  // Half a stream must be an error and not a partial result. The limit of 1 MiB is far above the
  // text's size, so only the truncation can be the cause.
  EXPECT_FALSE(inflate(bytesOf(packed.substr(0, packed.size() / 2)), 1 << 20));
  EXPECT_FALSE(parseVersionBatch(bytesOf(R"({"versions":[{"key":1}]})")));
  EXPECT_FALSE(parseVersionBatch(bytesOf(R"({"versions":["x"]})")));
}

TEST(Bodies, ParsingIsLenientButTyped) {
  // An unknown member is skipped, null reads as an empty list, and members that are missing keep
  // their defaults.
  auto m = parseVersionMeta(bytesOf(R"({"bucket":"b","predecessor":null,"unknown":{"x":1},"size":12})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->bucket, "b");
  EXPECT_TRUE(m->predecessor.empty());
  EXPECT_EQ(m->size, 12);
  EXPECT_TRUE(m->meta.empty());
  EXPECT_TRUE(parseVersionMeta(bytesOf(R"({"predecessor":[]})")));
  auto withMeta = parseVersionMeta(bytesOf(R"({"meta":{"a":"1"}})"));
  ASSERT_TRUE(withMeta);
  EXPECT_EQ(withMeta->meta.at("a"), "1");

  // From here on the leniency ends: the body must be a JSON object, and a member that is present
  // must have the right type, including list elements and map values.
  EXPECT_FALSE(parseVersionMeta(bytesOf("not json")));
  EXPECT_FALSE(parseVersionMeta(bytesOf("[]")));
  EXPECT_FALSE(parseVersionMeta(bytesOf(R"({"size":"12"})")));
  EXPECT_FALSE(parseVersionMeta(bytesOf(R"({"predecessor":[1]})")));
  EXPECT_FALSE(parseVersionMeta(bytesOf(R"({"meta":{"a":1}})")));
  EXPECT_FALSE(parseVersionWant(bytesOf(R"({"versions":[{"key":3}]})")));

  auto w = parseVersionWant(bytesOf(toJSON(VersionWant{"b", {{"k1", "v1"}, {"k2", "v2"}}})));
  ASSERT_TRUE(w);
  ASSERT_EQ(w->versions.size(), 2u);
  EXPECT_EQ(w->versions[1].version_id, "v2");
  EXPECT_EQ(w->inline_max, 0);  // a peer that does not offer it
  auto b = parseBucketAnnounce(bytesOf(toJSON(BucketAnnounce{"id", "n", "h", "a", true, "d", 9, "i", "l", "m"})));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->meta_hlc, "m");
  EXPECT_EQ(b->created_wall, 9);
  EXPECT_FALSE(b->retention_days);
  // null means the same as an absent member, no rule set, while the other limit keeps its value.
  auto rule = parseBucketAnnounce(bytesOf(R"({"bucket_id":"id","retention_versions":3,"retention_days":null})"));
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->retention_versions, 3);
  EXPECT_FALSE(rule->retention_days);
  EXPECT_FALSE(parseBucketAnnounce(bytesOf(R"({"bucket_id":"id","retention_days":"30"})")));

  // Purge summaries and records: absent from an older peer's digest, typed when present.
  auto old = parseDigest(bytesOf(R"({"bucket":"b","shards":[]})"));
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->purges);
  auto withPurges = parseDigest(bytesOf(toJSON(Digest{"b", {}, PurgeSummary{3, "d"}})));
  // Both the parse result and the optional inside it must be set before the count below can be
  // read.
  ASSERT_TRUE(withPurges && withPurges->purges);
  EXPECT_EQ(withPurges->purges->count, 3);
  EXPECT_EQ(withPurges->purges->digest, "d");
  EXPECT_FALSE(parseDigest(bytesOf(R"({"purges":[]})")));
  EXPECT_FALSE(parseDigest(bytesOf(R"({"purges":{"count":"3"}})")));
  const PurgeRecords recs{"b", {{"k", "v", "h", "a", {"p"}}}};
  auto p = parsePurgeRecords(bytesOf(toJSON(recs)));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->records.size(), 1u);
  EXPECT_EQ(p->records[0].predecessor, std::vector<std::string>{"p"});
  // Taking the empty wrapper's length from the whole body leaves the record's own text; the
  // function reports one byte more, enough for the comma that separates it from a neighbour.
  EXPECT_EQ(purgeJSONSize(recs.records[0]), toJSON(recs).size() - std::string(R"({"bucket":"b","records":[]})").size() + 1);
  EXPECT_FALSE(parsePurgeRecords(bytesOf(R"({"records":[{"key":1}]})")));
}

}  // namespace
}  // namespace kivo::wire

// Range summaries and splits read from the version id cells against the plain
// definition (every id of the run read and hashed), for a table of id shapes and runs
// whose bounds fall on, between and inside cells, after inserts and after purges; the
// cells an older database gets at its first open; the version digest cache.
#include <algorithm>
#include <cstdio>
#include <random>

#include "cells.hpp"

namespace kivo::store::testing {
namespace {

std::string hexOf(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The ids of a bucket with the running sum of their fingerprints, for the plain
// summary of any run without hashing its ids again.
struct PlainIDs {
  explicit PlainIDs(const std::set<std::string>& ids) : sorted(ids.begin(), ids.end()) {
    sums.push_back(0);
    for (const auto& id : sorted) sums.push_back(sums.back() + plainFingerprint(id));
  }
  // The plain summary of the ids in [lo, hi) (hi empty: no upper end).
  RangeSummary summary(const std::string& lo, const std::string& hi) const {
    const auto from = static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), lo) - sorted.begin());
    const auto to = hi.empty() ? sorted.size()
                               : static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), hi) -
                                                          sorted.begin());
    if (to <= from) return RangeSummary{lo, hi, 0, hexOf(0)};
    return RangeSummary{lo, hi, static_cast<std::int64_t>(to - from), hexOf(sums[to] - sums[from])};
  }
  std::vector<std::string> sorted;
  std::vector<std::uint64_t> sums;
};

// The per-shard digests by their definition: SHA-256 chained over the shard's ids.
std::vector<ShardDigest> plainDigest(const std::set<std::string>& ids) {
  std::vector<ShardDigest> out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  auto close = [&] {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += hexOf(md[i]).substr(14);
    out.back().Digest = hex;
  };
  for (const auto& id : ids) {
    if (out.empty() || out.back().Shard != id.substr(0, 2)) {
      if (!out.empty()) close();
      out.push_back(ShardDigest{id.substr(0, 2), "", 0});
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    }
    EVP_DigestUpdate(ctx, id.data(), id.size());
    ++out.back().Count;
  }
  if (!out.empty()) close();
  EVP_MD_CTX_free(ctx);
  return out;
}

// Digests as text, to compare and show.
std::string text(const std::vector<ShardDigest>& shards) {
  std::string out;
  for (const auto& d : shards) out += d.Shard + ":" + std::to_string(d.Count) + ":" + d.Digest + " ";
  return out;
}

class RangesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (const char* b : {"b", "other"}) ASSERT_TRUE(s_->CreateBucket(b, b));
  }

  // Index rows only (the summaries read ids, never content), one key per id.
  void add(const std::string& bucket, const std::vector<std::string>& ids) {
    auto st = internals().withWriteTx([&](Tx& tx) -> Status {
      for (const auto& id : ids) {
        Version v;
        v.Bucket = bucket;
        v.Key = "k/" + id;
        v.VersionID = id;
        v.HLC = hlc::Stamp{1'700'000'000'000, 0, "node-a"}.Encode();
        v.AuthorNode = "node-a";
        v.Deleted = true;
        v.CreatedWall = 1'700'000'000'000;
        if (auto e = insertVersionTx(tx, v); !e) return e;
      }
      return ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    if (bucket == "b") ids_.insert(ids.begin(), ids.end());
  }

  void purge(const std::string& id) {
    auto r = s_->PurgeVersion("b", "k/" + id, id);
    ASSERT_TRUE(r) << r.error().message();
    ids_.erase(id);
  }

  // Every run between two bounds of `bounds` (and to the open end): its summary, and
  // its split into 16 and into 3 parts, against the plain definition.
  void checkRuns(const std::vector<std::string>& bounds) {
    const PlainIDs plain(ids_);
    for (const auto& lo : bounds) {
      for (const auto& hi : bounds) {
        if (!hi.empty() && hi <= lo) continue;
        SCOPED_TRACE("[" + lo + ", " + hi + ")");
        const auto want = plain.summary(lo, hi);
        auto got = s_->SummarizeRange("b", lo, hi);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->Count, want.Count);
        EXPECT_EQ(got->Fingerprint, want.Fingerprint);
        for (std::size_t parts : {16u, 3u}) checkSplit(plain, lo, hi, parts, want.Count);
      }
    }
  }

  void checkSplit(const PlainIDs& plain, const std::string& lo, const std::string& hi, std::size_t parts,
                  std::int64_t total) {
    SCOPED_TRACE(std::to_string(parts) + " parts");
    auto split = s_->SplitRange("b", lo, hi, parts);
    ASSERT_TRUE(split) << split.error().message();
    ASSERT_FALSE(split->empty());
    EXPECT_LE(split->size(), parts);
    EXPECT_EQ(split->front().Lo, lo);
    EXPECT_EQ(split->back().Hi, hi);
    const auto each = std::max<std::int64_t>(1, (total + static_cast<std::int64_t>(parts) - 1) /
                                                    static_cast<std::int64_t>(parts));
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < split->size(); ++i) {
      const auto& p = (*split)[i];
      if (i + 1 < split->size()) {
        EXPECT_EQ(p.Hi, (*split)[i + 1].Lo);
        EXPECT_LT(p.Lo, p.Hi);
      }
      const auto want = plain.summary(p.Lo, p.Hi);
      EXPECT_EQ(p.Count, want.Count) << p.Lo << " " << p.Hi;
      EXPECT_EQ(p.Fingerprint, want.Fingerprint) << p.Lo << " " << p.Hi;
      // Parts are not of equal count, but none holds more than five parts' share (a
      // share and a crowded cell left whole), and only the last may be empty.
      EXPECT_LE(p.Count, 5 * each);
      if (i + 1 < split->size()) {
        EXPECT_GT(p.Count, 0);
      }
      sum += p.Count;
    }
    EXPECT_EQ(sum, total);
  }

  std::set<std::string> ids_;  // of bucket "b"
};

// Ids of one generator from `ms` on, `perMs` of them in each millisecond.
std::vector<std::string> burst(std::uint64_t ms, int n, int perMs) {
  verid::Generator g;
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(g.NewAt(ms + static_cast<std::uint64_t>(i / perMs)));
  return out;
}

// Bounds around the ids: each id, its prefixes of every length a cell has and of the
// lengths between, one character past it, and strings outside the hex digits.
std::vector<std::string> boundsAround(const std::vector<std::string>& sample) {
  std::vector<std::string> out{"", "0", "g", "~"};
  for (const auto& id : sample) {
    for (std::size_t len : {2u, 3u, 10u, 11u, 32u}) out.push_back(id.substr(0, len));
    out.push_back(id + "0");
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TEST_F(RangesTest, SummariesAndSplitsEqualThePlainDefinition) {
  std::mt19937_64 rng(25);
  // Ids over about a year, some hours apart, then a burst of 600 in 300 ms (two or
  // three finest cells) and 40 in one millisecond.
  std::vector<std::string> spread;
  verid::Generator g;
  for (int i = 0; i < 300; ++i) spread.push_back(g.NewAt(1'700'000'000'000 + rng() % 30'000'000'000ULL));
  const auto wide = burst(1'720'000'000'000, 600, 2);
  const auto dense = burst(1'730'000'000'000, 40, 40);
  // Another bucket's ids between them change nothing.
  add("other", burst(1'720'000'000'100, 50, 1));

  struct Shape {
    const char* name;
    std::vector<std::string> ids;
  };
  const std::vector<Shape> shapes = {
      {"empty", {}},
      {"one id", {spread.front()}},
      {"one finest cell", dense},
      {"many cells", std::vector<std::string>(spread.begin() + 1, spread.end())},
      {"a burst beside them", wide},
  };
  std::vector<std::string> sample;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    add("b", shape.ids);
    if (!shape.ids.empty()) sample.push_back(shape.ids[shape.ids.size() / 3]);
    checkRuns(boundsAround(sample));
  }
  // Purges: scattered ids, and every id of the densest cell.
  std::vector<std::string> gone;
  for (std::size_t i = 0; i < spread.size(); i += 7) gone.push_back(spread[i]);
  gone.insert(gone.end(), dense.begin(), dense.end());
  for (const auto& id : gone) purge(id);
  EXPECT_EQ(storedCells(*s_), scannedCells(*s_));
  checkRuns(boundsAround(sample));
}

// A database of the schema before the cells (no cells, no triggers to keep them) gets
// them at its first open, equal to those kept by the triggers.
TEST_F(RangesTest, MigrationFillsTheCellsOfAnOlderDatabase) {
  add("b", burst(1'720'000'000'000, 500, 3));
  add("other", burst(1'721'000'000'000, 20, 1));
  put("b", "real", "content");
  const CellMap kept = storedCells(*s_);
  ASSERT_EQ(kept, scannedCells(*s_));
  ASSERT_TRUE(internals().withConn([](sqlite::Conn& c) -> Status {
    return c.exec(
        "DROP TRIGGER cells_version_added; DROP TRIGGER cells_version_removed; DROP TRIGGER cells_version_fixed;"
        "DROP TABLE version_cells; DROP TABLE version_changes;"
        "UPDATE meta SET v = '8' WHERE k = 'schema_version'");
  }));
  reopen();
  EXPECT_EQ(internals().metaGet("schema_version"), "9");
  EXPECT_EQ(storedCells(*s_), kept);
  // Both buckets are known to the digest warmer.
  ASSERT_TRUE(internals().withConn([](sqlite::Conn& c) -> Status {
    auto q = c.prepare("SELECT count(*) FROM version_changes");
    EXPECT_TRUE(q && q->step().value_or(false) && q->colInt(0) == 2);
    return ok();
  }));
  // And they are kept from then on.
  put("b", "after", "more");
  EXPECT_EQ(storedCells(*s_), scannedCells(*s_));
}

// The digest is cached until the bucket's version rows change: an insert and a purge
// both show at once, through the cache, and a reopened store computes the same.
TEST_F(RangesTest, DigestCacheFollowsInsertsAndPurges) {
  EXPECT_TRUE(s_->VersionDigest("b")->empty());
  add("b", burst(1'720'000'000'000, 300, 1));
  EXPECT_EQ(text(*s_->VersionDigest("b")), text(plainDigest(ids_)));
  EXPECT_EQ(text(*s_->VersionDigest("b")), text(plainDigest(ids_)));  // from the cache
  const Version v = put("b", "new", "x");
  ids_.insert(v.VersionID);
  EXPECT_EQ(text(*s_->VersionDigest("b")), text(plainDigest(ids_)));
  purge(*ids_.begin());
  EXPECT_EQ(text(*s_->VersionDigest("b")), text(plainDigest(ids_)));
  // A change of another bucket leaves this one's digest as it was.
  add("other", burst(1'721'000'000'000, 5, 1));
  EXPECT_EQ(text(*s_->VersionDigest("b")), text(plainDigest(ids_)));
  reopen();
  EXPECT_EQ(text(*s_->VersionDigest("b")), text(plainDigest(ids_)));
}

}  // namespace
}  // namespace kivo::store::testing

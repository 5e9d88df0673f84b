// Anti-entropy summaries at a million versions in one bucket: SummarizeRange, SplitRange
// and a whole drill read from the version id cells, against the same figures computed
// by reading and hashing every id of the run (what they cost before the cells); the
// version digest scanned and cached, and how long a request right after open waits;
// the insert rate and index size with and without the cells' triggers.
//
// Usage: ranges_bench [versions] [burst|spread] [dir]   (default 1000000 burst, a fresh
// directory under /tmp, removed at the end). burst: ids at 20 per millisecond (a bulk
// import of 20,000 versions a second), so a 256 ms cell holds about 5,000; spread: ids
// spread evenly over a year (a library written over time), most cells hold one id.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "measure.hpp"
#include "hlc/hlc.hpp"
#include "store/fingerprint.hpp"
#include "store/internal.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "verid/verid.hpp"

using namespace kivo;
using namespace kivo::store;
using bench::Clock;
using bench::medianMs;
using bench::secondsSince;

namespace {

void die(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
  std::exit(1);
}

constexpr std::uint64_t kStartMs = 1'750'000'000'000;
constexpr std::uint64_t kYearMs = 365ULL * 24 * 3600 * 1000;
bool spread = false;
int total = 0;

// The time of the i-th id.
std::uint64_t idTime(int i) {
  if (spread) return kStartMs + static_cast<std::uint64_t>(i) * (kYearMs / static_cast<std::uint64_t>(total));
  return kStartMs + static_cast<std::uint64_t>(i / 20);
}

// n index rows (delete markers: no content, no current pointer work) in batches of 5000
// per transaction; returns the versions per second.
double insert(Store& s, const std::string& bucket, int n, std::vector<std::string>* ids) {
  verid::Generator gen;
  const auto start = Clock::now();
  for (int base = 0; base < n; base += 5000) {
    auto st = Internals(s).withWriteTx([&](Tx& tx) -> Status {
      for (int i = base; i < std::min(n, base + 5000); ++i) {
        Version v;
        v.Bucket = bucket;
        v.VersionID = gen.NewAt(idTime(i));
        v.Key = "photos/IMG_" + std::to_string(i) + ".jpg";
        v.HLC = hlc::Stamp{static_cast<std::int64_t>(kStartMs) + i, 0, "bench"}.Encode();
        v.AuthorNode = "bench";
        v.Deleted = true;
        v.CreatedWall = static_cast<std::int64_t>(kStartMs) + i;
        if (ids) ids->push_back(v.VersionID);
        if (auto e = insertVersionTx(tx, v); !e) return e;
      }
      return ok();
    });
    if (!st) die("insert", st.error());
  }
  return n / secondsSince(start);
}

// What the summaries cost before the cells: every id of the run read and hashed.
RangeSummary plainSummarize(Store& s, const std::string& bucket, const std::string& lo, const std::string& hi) {
  std::int64_t n = 0;
  std::uint64_t sum = 0;
  auto st = Internals(s).withConn([&](sqlite::Conn& c) -> Status {
    auto q = c.prepare("SELECT version_id FROM versions WHERE bucket = ?1 AND version_id >= ?2 AND version_id < ?3");
    if (!q) return fail(q.error());
    q->args(bucket, lo, hi);
    while (q->step().value_or(false)) {
      ++n;
      sum += idFingerprint(q->colText(0));
    }
    return ok();
  });
  if (!st) die("plain summary", st.error());
  return RangeSummary{lo, hi, n, fingerprintHex(sum)};
}

// The old split: a count, then every id read and hashed once.
double plainSplitMs(Store& s, const std::string& bucket, const std::string& lo, const std::string& hi) {
  const auto start = Clock::now();
  auto st = Internals(s).withConn([&](sqlite::Conn& c) -> Status {
    auto q = c.prepare("SELECT count(*) FROM versions WHERE bucket = ?1 AND version_id >= ?2 AND version_id < ?3");
    if (!q) return fail(q.error());
    return q->args(bucket, lo, hi).step().has_value() ? ok() : fail("count");
  });
  if (!st) die("plain split", st.error());
  (void)plainSummarize(s, bucket, lo, hi);
  return secondsSince(start) * 1000;
}

std::int64_t fileBytes(const std::filesystem::path& dir) {
  std::int64_t total = 0;
  for (const char* name : {"index.db", "index.db-wal"}) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(dir / name, ec);
    if (!ec) total += static_cast<std::int64_t>(n);
  }
  return total;
}

void checkpoint(Store& s) {
  (void)Internals(s).withConn([](sqlite::Conn& c) -> Status { return c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const int n = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  total = n;
  spread = argc > 2 && std::string(argv[2]) == "spread";
  const bool own = argc < 4;
  const fs::path dir = own ? fs::temp_directory_path() / ("kivo-ranges-bench-" + std::to_string(::getpid())) : argv[3];
  if (n < 1000) die("usage", Error("at least 1000 versions"));
  const std::string bucket = "big";

  // The same rows into a store whose cells are not kept (the triggers dropped): the
  // insert rate and index size before the cells.
  double plainRate = 0;
  std::int64_t plainBytes = 0;
  {
    auto s = Store::Open(Options{(dir / "plain").string(), "bench-node"});
    if (!s) die("open", s.error());
    if (auto st = (*s)->CreateBucket(bucket, bucket); !st) die("bucket", st.error());
    auto st = Internals(**s).withConn([](sqlite::Conn& c) -> Status {
      return c.exec("DROP TRIGGER cells_version_added; DROP TRIGGER cells_version_removed;");
    });
    if (!st) die("drop triggers", st.error());
    plainRate = insert(**s, bucket, n, nullptr);
    checkpoint(**s);
    plainBytes = fileBytes(dir / "plain");
    (void)(*s)->Close();
    fs::remove_all(dir / "plain");
  }

  const fs::path data = dir / "data";
  auto opened = Store::Open(Options{data.string(), "bench-node"});
  if (!opened) die("open", opened.error());
  auto s = *opened;
  if (auto st = s->CreateBucket(bucket, bucket); !st) die("bucket", st.error());
  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(n));
  const double rate = insert(*s, bucket, n, &ids);
  checkpoint(*s);
  std::int64_t cells = 0;
  (void)Internals(*s).withConn([&](sqlite::Conn& c) -> Status {
    auto q = c.prepare("SELECT count(*) FROM version_cells");
    if (q && q->step().value_or(false)) cells = q->colInt(0);
    return ok();
  });
  std::printf("%d versions in one bucket, ids %s:\n", n, spread ? "spread over a year" : "at 20 per ms");
  std::printf("  insert (5000 per transaction): %.0f versions/s with the cells, %.0f without\n", rate, plainRate);
  std::printf("  index.db: %.1f MB with the cells (%lld cell rows), %.1f MB without\n", fileBytes(data) / 1e6,
              static_cast<long long>(cells), plainBytes / 1e6);

  // The shard run a first drill names, and runs between random ids (their bounds cut cells).
  const std::string shard = ids.front().substr(0, 2);
  std::string past = shard;
  past.back() = static_cast<char>(past.back() + 1);
  std::mt19937 rng(25);
  auto randomRun = [&] {
    auto a = ids[rng() % ids.size()], b = ids[rng() % ids.size()];
    if (b < a) std::swap(a, b);
    return std::pair{a, b + "0"};
  };
  const auto whole = s->SummarizeRange(bucket, shard, past);
  const auto wholePlain = plainSummarize(*s, bucket, shard, past);
  if (!whole || whole->Count != wholePlain.Count || whole->Fingerprint != wholePlain.Fingerprint)
    die("check", Error("cell summary differs from the plain one"));
  std::printf("SummarizeRange (median):\n");
  std::printf("  whole shard: %.3f ms from the cells, %.1f ms reading every id\n",
              medianMs(21, [&](int) { (void)s->SummarizeRange(bucket, shard, past); }),
              medianMs(5, [&](int) { (void)plainSummarize(*s, bucket, shard, past); }));
  std::printf("  runs between two random ids: %.3f ms from the cells, %.1f ms reading every id\n",
              medianMs(101, [&](int) {
                auto [lo, hi] = randomRun();
                (void)s->SummarizeRange(bucket, lo, hi);
              }),
              medianMs(5, [&](int) {
                auto [lo, hi] = randomRun();
                (void)plainSummarize(*s, bucket, lo, hi);
              }));
  // Runs of about 1/16 and 1/256 of the bucket: the second and third levels of a drill.
  for (int div : {16, 256}) {
    const auto span = ids.size() / static_cast<std::size_t>(div);
    auto runOf = [&] {
      const auto i = rng() % (ids.size() - span);
      return std::pair{ids[i], ids[i + span]};
    };
    std::printf("  runs of 1/%d of the bucket: %.3f ms from the cells, %.1f ms reading every id\n", div,
                medianMs(101, [&](int) {
                  auto [lo, hi] = runOf();
                  (void)s->SummarizeRange(bucket, lo, hi);
                }),
                medianMs(5, [&](int) {
                  auto [lo, hi] = runOf();
                  (void)plainSummarize(*s, bucket, lo, hi);
                }));
  }
  std::printf("SplitRange into 16 (median):\n");
  std::printf("  whole shard: %.3f ms from the cells, %.1f ms counting and reading every id\n",
              medianMs(21, [&](int) { (void)s->SplitRange(bucket, shard, past, 16); }),
              medianMs(5, [&](int) { return plainSplitMs(*s, bucket, shard, past); }));
  // A whole drill towards one id, as a peer's missing version makes it: split, descend
  // into the part that holds the id, until a part holds at most 16 ids.
  double drillMs = 0;
  int levels = 0, drills = 0;
  double worstDrill = 0;
  for (int d = 0; d < 21; ++d) {
    const std::string target = ids[rng() % ids.size()];
    std::string lo = shard, hi = past;
    const auto start = Clock::now();
    int depth = 0;
    for (;;) {
      auto parts = s->SplitRange(bucket, lo, hi, 16);
      if (!parts) die("split", parts.error());
      ++depth;
      auto it = std::find_if(parts->begin(), parts->end(), [&](const RangeSummary& p) {
        return target >= p.Lo && (p.Hi.empty() || target < p.Hi);
      });
      if (it == parts->end()) die("drill", Error("the id is in no part"));
      // The asking side sums up every part over its own ids.
      for (const auto& p : *parts) (void)s->SummarizeRange(bucket, p.Lo, p.Hi);
      if (it->Count <= 16) break;
      lo = it->Lo;
      hi = it->Hi;
    }
    const double ms = secondsSince(start) * 1000;
    drillMs += ms;
    worstDrill = std::max(worstDrill, ms);
    levels += depth;
    ++drills;
  }
  std::printf("  a drill to one id (split + the peer's summary of every part, at every level; %d drills): %.2f ms on average, "
              "%.2f ms at worst, %.1f levels\n",
              drills, drillMs / drills, worstDrill, static_cast<double>(levels) / drills);

  std::printf("VersionDigest:\n");
  const auto scanStart = Clock::now();
  // The warmer may be computing it still: a change makes the next call scan.
  (void)s->VersionDigest(bucket);
  std::printf("  first call after the inserts (a scan): %.1f ms\n", secondsSince(scanStart) * 1000);
  std::printf("  again, nothing changed (cached): %.4f ms (median of 101)\n",
              medianMs(101, [&](int) { (void)s->VersionDigest(bucket); }));
  (void)s->Close();
  s.reset();
  const auto openStart = Clock::now();
  auto again = Store::Open(Options{data.string(), "bench-node"});
  if (!again) die("reopen", again.error());
  const double openMs = secondsSince(openStart) * 1000;
  const auto askStart = Clock::now();
  (void)(*again)->VersionDigest(bucket);
  std::printf("  open %.1f ms, then a request at once (waits for the warming scan): %.1f ms\n", openMs,
              secondsSince(askStart) * 1000);
  (void)(*again)->Close();
  if (own) fs::remove_all(dir);
  return 0;
}

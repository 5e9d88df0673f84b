// Store benchmarks: upload rate against a bare write+fsync+rename loop, write and
// history-page latencies at 1 and 10,000 versions of one key, read and listing
// latencies at 1,000 and 100,000 objects, and memory while streaming 1 GiB.
//
// Usage: store_bench [dir]   (default: a fresh directory under /tmp, removed at the end)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "measure.hpp"
#include "hlc/hlc.hpp"
#include "store/internal.hpp"
#include "store/store.hpp"
#include "verid/verid.hpp"

using namespace kivo;
using namespace kivo::store;
using bench::Clock;
using bench::peakRssKiB;
using bench::medianMs;
using bench::secondsSince;

namespace {

// Takes the second field of statm, the resident page count, and converts it to KiB: with 4096-byte
// pages the factor is 4096 / 1024 = 4, so 25,000 pages give 100,000 KiB. If the file can't be
// opened or parsed the result is 0, not an error.
long currentRssKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, rss = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    std::fclose(f);
  }
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

// std::exit does not unwind main, so after a failure its closing remove_all is skipped and the
// benchmark directory stays on disk.
void die(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
  std::exit(1);
}

// The baseline that PutVersion rates are divided by: one thread, one 4 KiB file at a time, each
// synced before it gets its final name. The directory and the buffer are prepared before the clock
// starts, so neither counts.
double bareLoop(const std::filesystem::path& dir, int n) {
  std::filesystem::create_directories(dir);
  std::string buf(4096, 'b');
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto tmp = dir / ("t" + std::to_string(i));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::write(fd, buf.data(), buf.size()) != 4096) std::exit(1);
    ::fsync(fd);
    ::close(fd);
    std::filesystem::rename(tmp, dir / ("f" + std::to_string(i)));
  }
  return n / secondsSince(start);
}

// Each thread writes under its own prefix ("t0/0", "t0/1", ...), so threads of one call never
// share a key. The clock stops only after the last join, so the rate is that of the whole group
// including its slowest thread.
double putRate(Store& s, int threads, int each) {
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop changes it while the threads run; the other captures may be
    // references since every thread is joined before the function returns.
    ts.emplace_back([&, t] {
      std::string data(4096, static_cast<char>('a' + t));
      for (int i = 0; i < each; ++i) {
        auto r = s.PutVersion("b", "t" + std::to_string(t) + "/" + std::to_string(i), "application/octet-stream",
                              readerFromString(data));
        if (!r) die("put", r.error());
      }
    });
  }
  for (auto& t : ts) t.join();
  return threads * each / secondsSince(start);
}

// Adds `n` objects to bucket `bucket` as index rows (their content plays no part in
// the read paths measured here), in batches of 5000 per transaction.
void populate(Store& s, const std::string& bucket, int from, int n) {
  // The seed is fixed, so each call draws the same sequence again. Keys still differ between calls
  // because each ends in its index i, provided the callers pass ranges that don't overlap.
  std::mt19937 rng(42);
  verid::Generator ids;
  // With from 1000 and n 99000 the batches start at 1000, 6000, ..., 96000, and the last one holds
  // only the 4000 rows up to 99999.
  for (int base = from; base < from + n; base += 5000) {
    auto st = Internals(s).withWriteTx([&](Tx& tx) -> Status {
      for (int i = base; i < std::min(from + n, base + 5000); ++i) {
        char key[64];
        std::snprintf(key, sizeof key, "photos/%04d/%02d/IMG_%07d.jpg", 2000 + int(rng() % 25), int(rng() % 12) + 1, i);
        Version v;
        v.Bucket = bucket;
        v.Key = key;
        v.VersionID = ids.New();
        v.HLC = hlc::Stamp{1'700'000'000'000 + i, 0, "bench"}.Encode();
        v.AuthorNode = "bench";
        v.ContentHash = std::string(64, 'a');
        v.Size = 4096;
        v.ContentType = "image/jpeg";
        v.ETag = std::string(32, 'e');
        v.CreatedWall = 1'700'000'000'000 + i;
        if (auto e = insertVersionTx(tx, v); !e) return e;
        // Every row here is a new key, so each needs its own current entry, made in the same
        // transaction as the row.
        if (auto r = recomputeCurrentTx(tx, bucket, key); !r) return fail(r.error());
      }
      return ok();
    });
    if (!st) die("populate", st.error());
  }
}

// Gives `key` a history of `n` versions, each superseding the one before (index rows
// only, in batches of 5000 per transaction).
void growHistory(Store& s, const std::string& bucket, const std::string& key, int n) {
  // Kept outside the batch loop so that the chain crosses transactions: version 5000 names version
  // 4999 as its predecessor. Only the very first version has none.
  std::string prev;
  verid::Generator ids;
  for (int base = 0; base < n; base += 5000) {
    auto st = Internals(s).withWriteTx([&](Tx& tx) -> Status {
      for (int i = base; i < std::min(n, base + 5000); ++i) {
        Version v;
        v.Bucket = bucket;
        v.Key = key;
        v.VersionID = ids.New();
        v.HLC = hlc::Stamp{1'600'000'000'000 + i, 0, "bench"}.Encode();
        v.AuthorNode = "bench";
        v.ContentHash = std::string(64, 'a');
        v.Size = 1;
        v.ETag = std::string(32, 'e');
        v.CreatedWall = 1'600'000'000'000 + i;
        if (!prev.empty()) v.Predecessor = {prev};
        prev = v.VersionID;
        if (auto e = insertVersionTx(tx, v); !e) return e;
      }
      // All rows of the batch belong to one key, so a single recompute after the last insert is
      // enough.
      if (auto r = recomputeCurrentTx(tx, bucket, key); !r) return fail(r.error());
      return ok();
    });
    if (!st) die("grow history", st.error());
  }
}

// A write's cost must not depend on how many versions its key already has, and a page
// of the history must cost what it holds.
void historyLatencies(Store& s, const std::string& bucket) {
  std::printf("History of one key (median of 101):\n");
  for (int n : {1, 10000}) {
    const std::string key = "history/" + std::to_string(n) + ".txt";
    growHistory(s, bucket, key, n);
    // These puts lengthen the history they measure, so the reads below see about 101 versions more
    // than n; in the case of n = 1 that is enough to fill a page of 100.
    double put = medianMs(101, [&](int) {
      auto v = s.PutVersion(bucket, key, "text/plain", readerFromString("x"));
      if (!v) die("put", v.error());
    });
    double page = medianMs(101, [&](int) {
      auto r = s.ListVersionsPage(bucket, key, "", 100);
      if (!r) die("page", r.error());
    });
    double all = medianMs(11, [&](int) {
      auto r = s.ListVersions(bucket, key);
      if (!r) die("versions", r.error());
    });
    std::printf("  %6d versions: PutVersion %.3f ms | ListVersionsPage(100) %.3f ms | ListVersions (all) %.1f ms\n", n,
                put, page, all);
    // The S3 version listing's page of 1000: from the start, and from a version marker
    // half-way through the history.
    double s3first = medianMs(21, [&](int) {
      auto r = s.ListVersionsFrom(bucket, key, true, "", std::nullopt, 1001);
      if (!r) die("versions from", r.error());
    });
    // The last entry of a page of n / 2 versions becomes the marker: 5000 entries for n = 10000.
    // For n = 1 the division gives 0, and the max keeps the page from being empty, which back()
    // requires.
    auto half = s.ListVersionsPage(bucket, key, "", static_cast<std::size_t>(std::max(1, n / 2)));
    if (!half) die("page", half.error());
    const std::string marker = half->back().VersionID;
    double s3mid = medianMs(21, [&](int) {
      auto r = s.ListVersionsFrom(bucket, key, false, marker, std::nullopt, 1001);
      if (!r) die("versions from marker", r.error());
    });
    std::printf("  %6d versions: S3 version page of 1000 from the start %.3f ms | from a marker half-way %.3f ms\n", n,
                s3first, s3mid);
  }
}

// n must cover the whole bucket, as it limits the listing that collects the keys. The bucket must
// not be empty, because a random key is picked modulo their number, and it must hold index 777 for
// the search below.
void readLatencies(Store& s, const std::string& bucket, int n) {
  std::mt19937 rng(7);
  auto objs = s.ListObjects(bucket, "", n);
  if (!objs) die("list", objs.error());
  std::vector<std::string> keys;
  for (auto& o : *objs) keys.push_back(o.Key);
  const int runs = 21;
  double list = medianMs(runs, [&](int) {
    auto r = s.ListObjects(bucket, "", 1000);
    if (!r || r->size() != std::min<size_t>(1000, keys.size())) std::exit(1);
  });
  // Years are drawn from 25 values, so about 1 key in 25 matches: some 40 of 1,000 objects, less
  // than a page, but some 4,000 of 100,000, more than one.
  double listPrefix = medianMs(runs, [&](int) {
    auto r = s.ListObjects(bucket, "photos/2024/", 1000);
    if (!r) std::exit(1);
  });
  double cur = medianMs(2001, [&](int) {
    auto r = s.GetCurrent(bucket, keys[rng() % keys.size()]);
    if (!r) die("current", r.error());
  });
  double search = medianMs(7, [&](int) {
    // The query is lower case while the keys contain "IMG_", so the single expected hit also
    // depends on the search ignoring case.
    auto r = s.SearchObjects("img_0000777", 500);  // one key matches
    if (!r || r->size() != 1) die("search", Error("unexpected result size"));
  });
  double searchCyr = medianMs(7, [&](int) {
    auto r = s.SearchObjects("ФОТО", 500);  // no match: full scan
    if (!r) std::exit(1);
  });
  // Nothing writes to the bucket between these calls, so the median describes a repeated call
  // rather than the first one.
  double digest = medianMs(7, [&](int) {
    auto r = s.VersionDigest(bucket);
    if (!r) std::exit(1);
  });
  std::printf("  %7d objects: ListObjects(1000) %.3f ms | ListObjects(prefix, 1000) %.3f ms | GetCurrent %.4f ms | "
              "SearchObjects(rare) %.1f ms | SearchObjects(cyrillic, none) %.1f ms | VersionDigest %.1f ms\n",
              n, list, listPrefix, cur, search, searchCyr, digest);
}

}  // namespace

int main(int argc, char** argv) {
  const bool own = argc < 2;
  std::filesystem::path dir = own ? std::filesystem::temp_directory_path() / ("kivo-store-bench-" + std::to_string(getpid()))
                                  : std::filesystem::path(argv[1]);
  std::filesystem::create_directories(dir);
  auto opened = Store::Open(Options{(dir / "data").string(), "bench-node"});
  if (!opened) die("open", opened.error());
  auto s = *opened;
  if (auto st = s->CreateBucket("b", "b"); !st) die("bucket", st.error());

  std::printf("PutVersion of 4 KiB objects (same disk, same run):\n");
  double bare = bareLoop(dir / "bare", 2000);
  double p1 = putRate(*s, 1, 2000);
  // 8 threads of 250 make the same 2000 puts as the single-threaded run.
  double p8 = putRate(*s, 8, 250);
  std::printf("  bare write+fsync+rename loop: %8.0f files/s\n", bare);
  std::printf("  PutVersion, 1 thread:         %8.0f versions/s (%.2f of bare)\n", p1, p1 / bare);
  std::printf("  PutVersion, 8 threads:        %8.0f versions/s (%.2f of bare)\n", p8, p8 / bare);

  historyLatencies(*s, "b");
  std::printf("Read latencies (median):\n");
  // A bucket of its own keeps the objects written above out of the listings, whose sizes are
  // checked.
  if (auto st = s->CreateBucket("big", "big"); !st) die("bucket", st.error());
  populate(*s, "big", 0, 1000);
  readLatencies(*s, "big", 1000);
  // Extends the same bucket from index 1000, bringing it to 100,000 objects in all.
  populate(*s, "big", 1000, 99000);
  readLatencies(*s, "big", 100000);

  std::printf("Streaming 1 GiB through PutVersion and back:\n");
  const long rssBefore = currentRssKiB();
  const long peakBefore = peakRssKiB();
  const std::uint64_t total = 1ULL << 30;
  std::uint64_t sent = 0;
  auto start = Clock::now();
  // Generates the content on demand, so the full 1 GiB never exists in memory. Once sent reaches
  // total, k is 0, which ends the stream.
  auto v = s->PutVersion("b", "big.bin", "application/octet-stream", [&](char* buf, std::size_t n) -> Result<std::size_t> {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, total - sent));
    // The fill byte is the number of the MiB the chunk starts in, cut to 8 bits by memset: MiB 300
    // is filled with 300 - 256 = 44.
    std::memset(buf, static_cast<int>(sent >> 20), k);
    sent += k;
    return k;
  });
  if (!v) die("put 1 GiB", v.error());
  double wSec = secondsSince(start);
  auto f = s->Open(*v);
  if (!f) die("open", f.error());
  std::vector<char> buf(1 << 20);
  std::uint64_t got = 0;
  start = Clock::now();
  for (;;) {
    auto n = f->read(buf.data(), buf.size());
    if (!n) die("read", n.error());
    if (*n == 0) break;
    got += *n;
  }
  double rSec = secondsSince(start);
  // 1 GiB is 1024 MiB, so a write of 4 s prints 256 MiB/s. The peak can only rise, so an unchanged
  // pair means streaming needed no more memory than the earlier phases had.
  std::printf("  write %.0f MiB/s, read %.0f MiB/s, %llu bytes; RSS before %ld KiB, after %ld KiB; peak RSS %ld -> %ld KiB\n",
              1024 / wSec, 1024 / rSec, static_cast<unsigned long long>(got), rssBefore, currentRssKiB(), peakBefore,
              peakRssKiB());
  (void)s->Close();
  // A directory named on the command line is kept, with the store and the bare files in it.
  if (own) std::filesystem::remove_all(dir);
  return 0;
}

// Space benchmarks: blob bytes before and after deleting and purging 1 GiB of objects,
// the purge of 100,000 versions (time and peak RSS), and what purge records add to
// anti-entropy between equal nodes (the digest frame of a bucket and the time to compute
// its purge summary, with no records and with 100,000).
//
// Usage: purge_bench [dir]   (default: a fresh directory under /tmp, removed at the end)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "measure.hpp"
#include "diskstat/diskstat.hpp"
#include "store/store.hpp"
#include "wire/bodies.hpp"

using namespace kivo;
using namespace kivo::store;
using bench::Clock;
using bench::peakRssKiB;
using bench::secondsSince;

namespace {

// A reader of n pseudo-random bytes (content that no file system compresses away).
Reader randomReader(std::uint64_t n, std::uint32_t seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  auto left = std::make_shared<std::uint64_t>(n);
  return [rng, left](char* buf, std::size_t max) -> Result<std::size_t> {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(*left, max));
    for (std::size_t i = 0; i < k; ++i) buf[i] = static_cast<char>((*rng)() & 0xff);
    *left -= k;
    return k;
  };
}

// The JSON of a bucket's digest frame without and with its purge summary.
std::pair<std::size_t, std::size_t> digestFrameBytes(Store& st, const std::string& bucket) {
  wire::Digest d{bucket, {}, std::nullopt};
  const auto shards = st.VersionDigest(bucket).value();  // held: a loop over .value() of a temporary dangles
  for (const auto& s : shards) d.shards.push_back({s.Shard, s.Digest, s.Count});
  const std::size_t without = wire::toJSON(d).size();
  auto p = st.PurgeDigestOf(bucket).value();
  d.purges = wire::PurgeSummary{p.Count, p.Digest};
  return {without, wire::toJSON(d).size()};
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const bool own = argc < 2;
  const fs::path dir = own ? fs::temp_directory_path() / ("kivo-purge-bench-" + std::to_string(::getpid())) : argv[1];
  auto st = Store::Open(Options{dir.string(), "bench-node"}).value();
  const fs::path objects = dir / "objects";

  // 1 GiB in 64 objects of 16 MiB: deleted (markers), then every version purged.
  (void)st->CreateBucket("big", "big");
  std::vector<Version> big;
  for (int i = 0; i < 64; ++i)
    big.push_back(st->PutVersion("big", "obj-" + std::to_string(i), "", randomReader(16ull << 20, i)).value());
  const auto before = diskstat::DirSize(objects);
  std::vector<Version> markers;
  for (const auto& v : big) markers.push_back(st->DeleteObject("big", v.Key).value());
  const auto afterDelete = diskstat::DirSize(objects);
  auto t = Clock::now();
  for (std::size_t i = 0; i < big.size(); ++i) {
    (void)st->PurgeVersion("big", big[i].Key, markers[i].VersionID);
    (void)st->PurgeVersion("big", big[i].Key, big[i].VersionID);
  }
  const double purgeBig = secondsSince(t);
  const auto afterPurge = diskstat::DirSize(objects);
  std::printf("1 GiB: blob bytes %llu before, %llu after deleting (markers), %llu after purging; freed %.3f %% in %.2f s\n",
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(afterDelete),
              static_cast<unsigned long long>(afterPurge), 100.0 * double(before - afterPurge) / double(before),
              purgeBig);

  // 100,000 versions: 10,000 keys with 10 versions each, purged one by one as S3 clients do.
  (void)st->CreateBucket("many", "many");
  const auto none = digestFrameBytes(*st, "many");
  std::vector<Version> many;
  many.reserve(100'000);
  t = Clock::now();
  for (int round = 0; round < 10; ++round)
    for (int k = 0; k < 10'000; ++k)
      many.push_back(st->PutVersion("many", "key-" + std::to_string(k), "", readerFromString("v")).value());
  std::printf("100,000 versions written in %.1f s; peak RSS %ld KiB\n", secondsSince(t), peakRssKiB());
  const long rssBefore = peakRssKiB();
  t = Clock::now();
  for (auto it = many.rbegin(); it != many.rend(); ++it) (void)st->PurgeVersion("many", it->Key, it->VersionID);
  std::printf("100,000 versions purged in %.1f s (%.0f per second); peak RSS %ld KiB (%ld before the purge)\n",
              secondsSince(t), 100'000 / secondsSince(t), peakRssKiB(), rssBefore);

  // Anti-entropy between equal nodes: one digest frame per bucket, whatever the records.
  t = Clock::now();
  auto summary = st->PurgeDigestOf("many").value();
  const double summaryMs = secondsSince(t) * 1000;
  const auto all = digestFrameBytes(*st, "many");
  std::printf("digest frame of a bucket: purge summary adds %zu bytes with no records, %zu bytes with %lld records; "
              "summary computed in %.1f ms\n",
              none.second - none.first, all.second - all.first, static_cast<long long>(summary.Count), summaryMs);
  (void)st->Close();
  if (own) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}

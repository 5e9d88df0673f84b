// Seeds two stopped nodes with the same N tiny versions, as if the second had
// replicated them from the first: the anti-entropy benchmark then starts from a large,
// identical bucket in minutes instead of hours of PUTs and catch-up.
//
// Each node's store is opened from its configuration (data directory, node id) under
// the node's own data-directory lock, so a running node is refused. Every version is
// authored by the first node: keys "s0000000", "s0000001", ..., distinct 15-byte
// contents, version ids and clock stamps spread over the past year (strictly
// increasing, none in the future). Both stores receive them the way a replicating
// node does: each content is written to the store's tmp/ and handed over with its
// hashes through ApplyRemoteVersions, in batches of one transaction each, with the
// store's own checks and syncs (the contents of a batch made durable together before
// its commit). The two stores are fed in parallel, one thread each.
//
// At the end both stores must hold the same count and fingerprint of version ids in
// the bucket, and each must have gained one blob file per version; otherwise the tool
// fails.
//
// Usage: seed_versions [--first I] [--batch B] <config A> <config B> <bucket name> <count>
//   --first I  numbers the keys from I (default 0), to seed a bucket again with new keys.
//   --batch B  versions per transaction (default 2000).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "hlc/hlc.hpp"
#include "measure.hpp"
#include "nodecfg/config.hpp"
#include "store/store.hpp"
#include "verid/verid.hpp"

using namespace kivo;
using bench::Clock;
using bench::secondsSince;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kYearMs = 365LL * 24 * 3600 * 1000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "seed_versions: %s\n", what.c_str());
  std::exit(1);
}

// One node's store, opened as the node opens it, with the node's lock held.
struct Node {
  std::string name;
  nodecfg::Data cfg;
  std::unique_ptr<files::DirLock> lock;
  std::shared_ptr<store::Store> store;
  std::string bucketID;
};

Node openNode(const std::string& name, const fs::path& configPath) {
  if (!fs::exists(configPath)) die(name + ": no configuration at " + configPath.string());
  auto cfg = nodecfg::Config::Ensure(configPath);
  if (!cfg) die(name + ": " + cfg.error().message());
  Node n{name, (*cfg)->Snapshot(), nullptr, nullptr, ""};
  auto lock = files::DirLock::acquire(fs::path(n.cfg.DataDir) / "kivo-node.lock");
  if (!lock) die(name + ": stop the node first: " + lock.error().message());
  n.lock = std::make_unique<files::DirLock>(std::move(*lock));
  auto st = store::Store::Open({.DataDir = n.cfg.DataDir, .NodeID = n.cfg.NodeID});
  if (!st) die(name + ": " + st.error().message());
  n.store = *st;
  return n;
}

// One seeded version: its metadata and its content.
struct Seed {
  store::Version version;
  std::string content;
  store::BlobInfo info;
};

// The versions of keys first, first + 1, ..., authored by `author`. Stamps advance from
// `startMs` by `stepMs` with a random jitter inside each step; ids come from one
// generator, so both increase strictly.
class SeedMaker {
 public:
  SeedMaker(std::string bucket, std::string author, std::uint64_t first, std::int64_t startMs, double stepMs)
      : bucket_(std::move(bucket)), author_(std::move(author)), first_(first), startMs_(startMs), stepMs_(stepMs) {}

  std::vector<Seed> batch(std::uint64_t from, std::size_t n) {
    std::vector<Seed> out(n);
    std::uniform_real_distribution<double> jitter(0.0, stepMs_);
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint64_t i = from + j;
      std::int64_t wall = startMs_ + static_cast<std::int64_t>(static_cast<double>(i - first_) * stepMs_ + jitter(rng_));
      wall = std::max(wall, lastWall_);
      counter_ = wall == lastWall_ ? counter_ + 1 : 0;
      lastWall_ = wall;
      char key[32], body[32];
      std::snprintf(key, sizeof key, "s%07" PRIu64, i);
      std::snprintf(body, sizeof body, "seeded %07" PRIu64 "\n", i);
      Seed& s = out[j];
      s.content = body;
      s.info.ContentHash = bytes::hexLower(digest::sha256(s.content));
      s.info.ETag = bytes::hexLower(digest::md5(s.content));
      s.info.Size = static_cast<std::int64_t>(s.content.size());
      store::Version& v = s.version;
      v.Bucket = bucket_;
      v.Key = key;
      v.VersionID = ids_.NewAt(static_cast<std::uint64_t>(wall));
      v.HLC = hlc::Stamp{wall, counter_, author_}.Encode();
      v.AuthorNode = author_;
      v.ContentHash = s.info.ContentHash;
      v.Size = s.info.Size;
      v.ContentType = "application/octet-stream";
      v.ETag = s.info.ETag;
      v.CreatedWall = wall;
    }
    return out;
  }

 private:
  std::string bucket_, author_;
  std::uint64_t first_;
  std::int64_t startMs_;
  double stepMs_;
  std::int64_t lastWall_ = 0;
  std::uint32_t counter_ = 0;
  verid::Generator ids_;
  std::mt19937_64 rng_{20240601};
};

// Writes each content into the store's tmp/ as a peer's content arrives (the store syncs
// them), and applies the batch in one call. Returns the first failure, or an empty string.
std::string applyBatch(Node& n, const std::vector<Seed>& seeds) {
  std::vector<store::RemoteVersion> batch;
  batch.reserve(seeds.size());
  for (const auto& s : seeds) {
    fs::path file = n.store->TmpDir() / ("seed-" + s.version.VersionID);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return "create " + file.string() + ": " + std::strerror(errno);
    const bool written = ::write(fd, s.content.data(), s.content.size()) == static_cast<ssize_t>(s.content.size());
    ::close(fd);
    if (!written) return "write " + file.string() + ": " + std::strerror(errno);
    batch.push_back(store::RemoteVersion{s.version, std::move(file), s.info});
  }
  auto results = n.store->ApplyRemoteVersions(batch);
  for (std::size_t i = 0; i < results.size(); ++i)
    if (!results[i]) return "apply " + seeds[i].version.Key + " " + seeds[i].version.VersionID + ": " +
                            results[i].error().message();
  return "";
}

std::int64_t countBlobs(const fs::path& dataDir) {
  std::int64_t n = 0;
  if (!fs::exists(dataDir / "objects")) return 0;
  for (const auto& shard : fs::directory_iterator(dataDir / "objects"))
    if (shard.is_directory())
      for ([[maybe_unused]] const auto& f : fs::directory_iterator(shard.path())) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t first = 0;
  std::size_t batchSize = 2000;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--first" && i + 1 < argc) {
      first = std::stoull(argv[++i]);
    } else if (a == "--batch" && i + 1 < argc) {
      batchSize = std::max<std::size_t>(1, std::stoull(argv[++i]));
    } else {
      args.push_back(std::move(a));
    }
  }
  if (args.size() != 4) {
    std::fprintf(stderr, "usage: seed_versions [--first I] [--batch B] <config A> <config B> <bucket name> <count>\n");
    return 2;
  }
  const std::uint64_t count = std::stoull(args[3]);
  if (count == 0 || first + count > 10'000'000) die("count must be 1..10,000,000 keys in all (keys have 7 digits)");

  Node nodes[2] = {openNode("A", args[0]), openNode("B", args[1])};
  for (auto& n : nodes) {
    auto id = n.store->BucketIDByName(args[2]);
    if (!id) die(n.name + ": no bucket " + args[2]);
    n.bucketID = *id;
  }
  if (nodes[0].bucketID != nodes[1].bucketID)
    die("bucket " + args[2] + " has different ids on A and B: not replicated yet");
  const std::string bucket = nodes[0].bucketID;
  char firstKey[32];
  std::snprintf(firstKey, sizeof firstKey, "s%07" PRIu64, first);
  for (auto& n : nodes)
    if (n.store->GetCurrent(bucket, firstKey))
      die(n.name + ": key " + std::string(firstKey) + " exists already: seed with another --first");
  const std::int64_t blobsBefore[2] = {countBlobs(nodes[0].cfg.DataDir), countBlobs(nodes[1].cfg.DataDir)};
  auto before = nodes[0].store->SummarizeRange(bucket, "", "");
  auto beforeB = nodes[1].store->SummarizeRange(bucket, "", "");
  if (!before || !beforeB) die("summarize before seeding");
  if (before->Count != beforeB->Count || before->Fingerprint != beforeB->Fingerprint)
    die("A and B differ in bucket " + args[2] + " before seeding: let them converge first");

  // Over the past year, ending a minute ago: never in the future, also for a clock that
  // drifts a little while the tool runs.
  const std::int64_t endMs = hlc::physicalNow() - 60'000;
  const double stepMs = static_cast<double>(kYearMs) / static_cast<double>(count);
  SeedMaker maker(bucket, nodes[0].cfg.NodeID, first, endMs - kYearMs, stepMs);

  std::printf("seeding %" PRIu64 " versions (keys s%07" PRIu64 "..) into bucket %s (%s) of A %s and B %s, author %s, "
              "batches of %zu\n",
              count, first, args[2].c_str(), bucket.c_str(), nodes[0].cfg.DataDir.c_str(),
              nodes[1].cfg.DataDir.c_str(), nodes[0].cfg.NodeID.c_str(), batchSize);
  std::fflush(stdout);

  const auto start = Clock::now();
  double makeSecs = 0;
  std::uint64_t done = 0, nextReport = std::max<std::uint64_t>(count / 10, 1);
  while (done < count) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(batchSize, count - done));
    const auto t = Clock::now();
    const std::vector<Seed> seeds = maker.batch(first + done, n);
    makeSecs += secondsSince(t);
    std::string errs[2];
    {
      std::jthread other([&] { errs[1] = applyBatch(nodes[1], seeds); });
      errs[0] = applyBatch(nodes[0], seeds);
    }
    for (int k = 0; k < 2; ++k)
      if (!errs[k].empty()) die(nodes[k].name + ": " + errs[k]);
    done += n;
    if (done >= nextReport || done == count) {
      const double s = secondsSince(start);
      std::printf("  %" PRIu64 " / %" PRIu64 " in each store, %.1f s, %.0f versions/s per store\n", done, count, s,
                  static_cast<double>(done) / s);
      std::fflush(stdout);
      nextReport += std::max<std::uint64_t>(count / 10, 1);
    }
  }
  const double applySecs = secondsSince(start);

  // Both stores must now hold the same version ids and as many blobs.
  store::RangeSummary sum[2];
  std::int64_t blobs[2];
  const auto checkStart = Clock::now();
  for (int k = 0; k < 2; ++k) {
    auto s = nodes[k].store->SummarizeRange(bucket, "", "");
    if (!s) die(nodes[k].name + ": summarize: " + s.error().message());
    sum[k] = *s;
    blobs[k] = countBlobs(nodes[k].cfg.DataDir);
  }
  const double checkSecs = secondsSince(checkStart);
  for (auto& n : nodes)
    if (auto st = n.store->Close(); !st) die(n.name + ": close: " + st.error().message());

  std::printf("seeded %" PRIu64 " versions into each store in %.1f s (%.0f versions/s per store; generating %.1f s), "
              "check %.1f s, peak RSS %ld MiB\n",
              count, applySecs, static_cast<double>(count) / applySecs, makeSecs, checkSecs,
              bench::peakRssKiB() / 1024);
  std::printf("bucket %s: A %" PRId64 " versions (fingerprint %s), %" PRId64 " blobs; B %" PRId64
              " versions (fingerprint %s), %" PRId64 " blobs\n",
              args[2].c_str(), sum[0].Count, sum[0].Fingerprint.c_str(), blobs[0], sum[1].Count,
              sum[1].Fingerprint.c_str(), blobs[1]);
  const auto added = static_cast<std::int64_t>(count);
  if (sum[0].Count != sum[1].Count || sum[0].Fingerprint != sum[1].Fingerprint ||
      sum[0].Count != before->Count + added || blobs[0] - blobsBefore[0] != added ||
      blobs[1] - blobsBefore[1] != added) {
    std::fprintf(stderr, "seed_versions: the stores differ after seeding\n");
    return 1;
  }
  return 0;
}

// Anti-entropy: bucket records and per-shard digests exchanged at every connection
// (and periodically), so versions that gossip missed are found and pulled.
//
// Lists are split over as many frames as needed to stay within the largest frame the
// data channel carries: a shard holds every version made in decades (ids begin with
// their millisecond time), so one bucket's shard easily lists more than one frame
// holds. The receiver handles each frame on its own.
#include <map>

#include "logging/log.hpp"
#include "replication/convert.hpp"
#include "replication/packer.hpp"
#include "replication/replicator.hpp"
#include "wire/frame.hpp"

namespace kivo::replication {

namespace {

// Refs read from the store per page while a shard is listed.
constexpr std::size_t kRefsPage = 512;

using RefPacker = FramePacker<wire::VersionRef>;

RefPacker refPacker(std::size_t base) { return RefPacker(base, wire::refJSONSize); }

}  // namespace

void Replicator::startAntiEntropy(PeerLink& pl) {
  auto records = store_->ListBucketRecords();
  if (!records) return;
  // A failed send means the session has ended: the round stops there.
  for (const auto& r : *records)
    if (!pl.sendNow(wire::TypeBucketAnnounce, wire::toJSON(bucketToWire(r)))) return;
  for (const auto& r : *records) {
    if (r.Deleted) continue;
    auto digests = store_->VersionDigest(r.BucketID);
    if (!digests) continue;
    wire::Digest d{r.BucketID, {}, purgeSummary(r.BucketID), opts_.rangeReconcile};
    for (const auto& s : *digests) d.shards.push_back(wire::ShardDigest{s.Shard, s.Digest, s.Count});
    if (!pl.sendNow(wire::TypeDigest, wire::toJSON(d))) return;
  }
}

void Replicator::handleDigest(const LinkPtr& from, const wire::Digest& d) {
  auto local = store_->VersionDigest(d.bucket);
  if (!local) return;
  std::map<std::string, std::string> mine;
  for (const auto& s : *local) mine.emplace(s.Shard, s.Digest);
  wire::DigestDrill drill{d.bucket, {}};
  for (const auto& s : d.shards) {
    auto it = mine.find(s.shard);
    if (it == mine.end() || it->second != s.digest) drill.shards.push_back(s.shard);
  }
  if (!drill.shards.empty()) {
    // A peer that answers range drills is drilled by range (reconcile.cpp): what that
    // costs follows what differs, not how many versions the shard holds.
    if (d.ranges && opts_.rangeReconcile) drillShards(from, d.bucket, drill.shards);
    else from->sendJSON(wire::TypeDigestDrill, wire::toJSON(drill));
  }
  // Records differ: ours go to the peer, and the peer's come here the same way when it
  // compares our digest. A peer without the summary does not know records at all.
  if (d.purges) {
    auto mine = purgeSummary(d.bucket);
    if (mine && mine->count > 0 && (mine->count != d.purges->count || mine->digest != d.purges->digest))
      pushPurges(from, d.bucket);
  }
}

void Replicator::handleDigestDrill(const LinkPtr& from, const wire::DigestDrill& d) {
  // Listed on the writer, a page at a time: a shard of any size costs one page of
  // memory and never holds up the peer's delivering thread.
  from->post([this, d](PeerLink& pl) {
    for (const auto& shard : d.shards) {
      const std::size_t base = wire::headerLen + wire::toJSON(wire::DigestRefs{d.bucket, shard, {}}).size();
      auto pack = refPacker(base);
      bool sentAny = false, failed = false;
      std::string after;
      for (;;) {
        auto page = store_->ListVersionIDsPage(d.bucket, shard, after, kRefsPage);
        if (!page) {
          failed = true;
          break;
        }
        for (auto& r : *page) {
          wire::VersionRef ref{std::move(r.Key), std::move(r.VersionID)};
          if (!pack.fits(ref)) {
            if (!pl.sendNow(wire::TypeDigestRefs, wire::toJSON(wire::DigestRefs{d.bucket, shard, pack.take()})))
              return;
            sentAny = true;
          }
          after = ref.version_id;
          pack.add(std::move(ref));
        }
        if (page->size() < kRefsPage) break;
      }
      if (failed && !sentAny && pack.empty()) continue;
      if (!pack.empty() || !sentAny)
        pl.sendNow(wire::TypeDigestRefs, wire::toJSON(wire::DigestRefs{d.bucket, shard, pack.take()}));
    }
  });
}

void Replicator::handleDigestRefs(const LinkPtr& from, const wire::DigestRefs& d) {
  std::vector<store::VersionRef> refs;
  refs.reserve(d.refs.size());
  for (const auto& r : d.refs) refs.push_back(store::VersionRef{r.key, r.version_id});
  wantMissing(*from, d.bucket, refs, false);
}

void Replicator::wantMissing(PeerLink& from, const std::string& bucket, const std::vector<store::VersionRef>& refs,
                             bool now) {
  auto missing = store_->MissingVersions(bucket, refs);
  if (!missing || missing->empty()) return;
  logging::info("replication backfill", {{"peer", from.nodeID()},
                                         {"bucket", bucket},
                                         {"missing", static_cast<std::int64_t>(missing->size())}});
  const std::size_t base = wire::headerLen + wire::toJSON(wire::VersionWant{bucket, {}, opts_.inlineMax}).size();
  auto pack = refPacker(base);
  auto flush = [&] {
    const std::string body = wire::toJSON(wire::VersionWant{bucket, pack.take(), opts_.inlineMax});
    if (now) (void)from.sendNow(wire::TypeVersionWant, body);
    else from.sendJSON(wire::TypeVersionWant, body);
  };
  for (auto& r : *missing) {
    wire::VersionRef ref{std::move(r.Key), std::move(r.VersionID)};
    if (!pack.fits(ref)) flush();
    pack.add(std::move(ref));
  }
  if (!pack.empty()) flush();
}

}  // namespace kivo::replication

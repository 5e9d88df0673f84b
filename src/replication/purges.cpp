// Purge records between peers: a permanent version delete reaches every node and stays
// done there.
//
// A mixed mesh: a peer that does not know purge records ignores the frames of type
// TypePurge and the digest's "purges" member, as it ignores every unknown type and
// member. It keeps the purged version (and serves it to its own clients) until it is
// upgraded, and keeps offering it: its version digest differs from ours in that shard,
// so each anti-entropy round costs a drill of that shard, and its announce of the
// version is answered "purged" without being stored. Nothing purged comes back to a
// node that knows the record; the space is freed only on nodes that know it.
#include <utility>

#include "logging/log.hpp"
#include "replication/convert.hpp"
#include "replication/replicator.hpp"
#include "wire/frame.hpp"

namespace kivo::replication {

namespace {
// Records read from the store per page while a bucket's records are pushed.
constexpr std::size_t kPurgePage = 512;
// Room left in a frame for JSON the size estimate does not count.
constexpr std::size_t kPurgeFrameSlack = 64;
}  // namespace

void Replicator::OnLocalPurge(const store::PurgeRecord& r) {
  const std::string body = wire::toJSON(wire::PurgeRecords{r.Bucket, {purgeToWire(r)}});
  for (auto& l : linksExcept("")) l->sendJSON(wire::TypePurge, body, true);
}

void Replicator::handlePurges(const LinkPtr& from, const wire::PurgeRecords& p) {
  wire::PurgeRecords relay{p.bucket, {}};
  for (const auto& e : p.records) {
    if (auto why = checkPurge(p.bucket, e, nowMs())) {
      logging::warn("replication purge refused", {{"peer", from->nodeID()}, {"bucket", p.bucket}, {"err", *why}});
      continue;
    }
    auto added = store_->ApplyRemotePurge(purgeFromWire(p.bucket, e));
    if (!added) {
      logging::warn("replication apply purge",
                    {{"peer", from->nodeID()}, {"bucket", p.bucket}, {"key", e.key}, {"err", added.error()}});
      continue;
    }
    if (*added) relay.records.push_back(e);
  }
  if (relay.records.empty()) return;
  logging::info("replication purges applied", {{"peer", from->nodeID()},
                                               {"bucket", p.bucket},
                                               {"count", static_cast<std::int64_t>(relay.records.size())}});
  // The frame that came in fits a frame; the part of it that was new does too.
  const std::string body = wire::toJSON(relay);
  for (auto& l : linksExcept(from->nodeID())) l->sendJSON(wire::TypePurge, body, true);
}

void Replicator::answerPurged(const LinkPtr& from, const store::Version& v) {
  auto rec = store_->GetPurge(v.VersionID);
  if (!rec) return;
  from->sendJSON(wire::TypePurge, wire::toJSON(wire::PurgeRecords{rec->Bucket, {purgeToWire(*rec)}}));
}

std::optional<wire::PurgeSummary> Replicator::purgeSummary(const std::string& bucket) {
  auto d = store_->PurgeDigestOf(bucket);
  if (!d) return std::nullopt;
  return wire::PurgeSummary{d->Count, d->Digest};
}

void Replicator::pushPurges(const LinkPtr& to, const std::string& bucket) {
  // On the writer, a page at a time: any number of records costs one page of memory.
  to->post([this, bucket](PeerLink& pl) {
    const std::size_t base = wire::headerLen + wire::toJSON(wire::PurgeRecords{bucket, {}}).size();
    wire::PurgeRecords batch{bucket, {}};
    std::size_t used = base;
    auto flush = [&] {
      used = base;
      return pl.sendNow(wire::TypePurge, wire::toJSON(std::exchange(batch, wire::PurgeRecords{bucket, {}})));
    };
    std::string after;
    for (;;) {
      auto page = store_->ListPurgesPage(bucket, after, kPurgePage);
      if (!page) break;
      for (const auto& r : *page) {
        wire::PurgeEntry e = purgeToWire(r);
        const std::size_t n = wire::purgeJSONSize(e);
        if (!batch.records.empty() && used + n + kPurgeFrameSlack > wire::MaxFrameSize && !flush()) return;
        used += n;
        batch.records.push_back(std::move(e));
        after = r.VersionID;
      }
      if (page->size() < kPurgePage) break;
    }
    if (!batch.records.empty()) (void)flush();
  });
}

}  // namespace kivo::replication

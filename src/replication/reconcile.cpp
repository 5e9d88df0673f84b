// Range reconciliation: finding what a peer holds and this node lacks at a cost that
// follows the difference, not the size of the bucket.
//
// A bucket's version ids, in text order, are cut into runs [lo, hi). A run is summed up
// by how many ids it holds and a fingerprint of them (store/ranges.cpp); two stores
// whose summaries of a run agree hold the same ids there.
//
//  1. The digests show a shard differing. The node that wants to pull (the receiver
//     of the digest) sends a RangeDrill naming the shard's run.
//  2. The peer cuts each drilled run into up to kFanout parts by its own ids (where its
//     stored summaries make the cut cheap: parts hold a few shares of the run at most,
//     not exactly equal counts), and answers their summaries in RangeParts. A run holding at most
//     kListMax of its ids is answered with their refs instead, and so is a run asked
//     with "list" (a page at a time: a listing that stops early says where the rest
//     is, and the node asks for it once the versions already wanted are mostly in).
//  3. The node sums up each part over its own ids. A part that agrees is done; so is
//     one where the peer holds nothing (the node has extras there: the peer pulls them
//     in its own round). A part that differs is drilled again: asking for the list at
//     once when the node holds at most half as many ids there as the peer (the list
//     then costs no more than twice what differs), else for finer parts. Listed refs the
//     node lacks are wanted, as those of a shard drill are.
//
// So one version missing out of n costs about log16(n / kListMax) round trips of a
// frame or two each, and a long run of missing versions (a device that was away) is
// listed in one go. Both ends run their own round, each pulling what it lacks, as with
// shard drills. Nothing is kept between frames: each is answered from the store, so a
// round cut short (a lost frame, a session that ends) stops there and the next
// connection or periodic check starts it again.
//
// Peer input is checked before use: bounds are at most kMaxBound bytes and ordered,
// counts are not negative, listed refs name valid version ids inside their run. A frame
// that fails is dropped whole, with a warning.
#include <algorithm>
#include <utility>

#include "logging/log.hpp"
#include "replication/packer.hpp"
#include "replication/replicator.hpp"
#include "verid/verid.hpp"
#include "wire/frame.hpp"

namespace kivo::replication {

namespace {

constexpr std::size_t kFanout = 16;
constexpr std::size_t kListMax = 16;
// Refs read from the store per page while a run is listed, and listed per drill.
constexpr std::size_t kListPage = 512;
constexpr std::size_t kListBatch = 1024;
// The rest of a listing is asked for while fewer downloads than this are queued or
// running from the peer.
constexpr std::size_t kResumeBelow = 256;
// Bounds are version ids or prefixes of them.
constexpr std::size_t kMaxBound = 64;

using PartPacker = FramePacker<wire::RangePart>;
using RangePacker = FramePacker<wire::IdRange>;

// The run of ids beginning with `shard`: [shard, the next string of that length).
wire::IdRange shardRange(const std::string& shard) {
  std::string hi = shard;
  while (!hi.empty() && static_cast<unsigned char>(hi.back()) == 0xff) hi.pop_back();
  if (!hi.empty()) hi.back() = static_cast<char>(static_cast<unsigned char>(hi.back()) + 1);
  return wire::IdRange{shard, hi, false};
}

// The shortest prefix of `next` that sorts after `prev` (prev < next).
std::string cutBetween(std::string_view prev, std::string_view next) {
  std::size_t i = 0;
  while (i < prev.size() && i < next.size() && prev[i] == next[i]) ++i;
  return std::string(next.substr(0, std::min(next.size(), i + 1)));
}

bool inRun(std::string_view id, std::string_view lo, std::string_view hi) {
  return id >= lo && (hi.empty() || id < hi);
}

std::optional<std::string> badBounds(const std::string& lo, const std::string& hi) {
  if (lo.size() > kMaxBound || hi.size() > kMaxBound) return "bound too long";
  if (!hi.empty() && !(lo < hi)) return "empty or reversed run";
  return std::nullopt;
}

std::optional<std::string> badDrill(const wire::RangeDrill& d) {
  if (d.bucket.empty()) return "no bucket";
  for (const auto& r : d.ranges)
    if (auto why = badBounds(r.lo, r.hi)) return why;
  return std::nullopt;
}

std::optional<std::string> badParts(const wire::RangeParts& p) {
  if (p.bucket.empty()) return "no bucket";
  for (const auto& part : p.parts) {
    if (auto why = badBounds(part.lo, part.hi)) return why;
    if (part.count < 0) return "negative count";
    if (part.more && (part.hi.empty() || part.until.size() > kMaxBound || (!part.until.empty() && !(part.hi < part.until))))
      return "bad rest of a listing";
    if (!part.listed) continue;
    for (const auto& r : part.refs) {
      if (r.key.empty() || !verid::Valid(r.version_id)) return "bad ref";
      if (!inRun(r.version_id, part.lo, part.hi)) return "ref outside its run";
    }
  }
  return std::nullopt;
}

std::size_t partsBase(const std::string& bucket) {
  return wire::headerLen + wire::toJSON(wire::RangeParts{bucket, {}}).size();
}

}  // namespace

void Replicator::drillShards(const LinkPtr& to, const std::string& bucket, const std::vector<std::string>& shards) {
  RangePacker pack(wire::headerLen + wire::toJSON(wire::RangeDrill{bucket, {}}).size(), wire::rangeJSONSize);
  auto flush = [&] { to->sendJSON(wire::TypeRangeDrill, wire::toJSON(wire::RangeDrill{bucket, pack.take()})); };
  for (const auto& s : shards) {
    auto r = shardRange(s);
    if (!pack.fits(r)) flush();
    pack.add(std::move(r));
  }
  if (!pack.empty()) flush();
}

void Replicator::handleRangeDrill(const LinkPtr& from, const wire::RangeDrill& d) {
  if (auto why = badDrill(d)) {
    logging::warn("replication range drill refused", {{"peer", from->nodeID()}, {"bucket", d.bucket}, {"err", *why}});
    return;
  }
  // Answered on the writer: the runs are read from the store a page at a time, and the
  // delivering thread goes on with the frames behind this one.
  from->post([this, d](PeerLink& pl) {
    PartPacker parts(partsBase(d.bucket), wire::partJSONSize);
    auto flushParts = [&] {
      return pl.sendNow(wire::TypeRangeParts, wire::toJSON(wire::RangeParts{d.bucket, parts.take()}));
    };
    auto add = [&](wire::RangePart p) {
      if (!parts.fits(p) && !flushParts()) return false;
      parts.add(std::move(p));
      return true;
    };
    for (const auto& r : d.ranges) {
      if (r.list) {
        if (!listRun(pl, d.bucket, r)) return;
        continue;
      }
      auto few = store_->ListRange(d.bucket, r.lo, r.hi, kListMax + 1);
      if (!few) continue;
      if (few->size() <= kListMax) {
        wire::RangePart p{r.lo, r.hi, static_cast<std::int64_t>(few->size()), "", true, {}, false, ""};
        for (auto& ref : *few) p.refs.push_back(wire::VersionRef{std::move(ref.Key), std::move(ref.VersionID)});
        if (!add(std::move(p))) return;
        continue;
      }
      auto split = store_->SplitRange(d.bucket, r.lo, r.hi, kFanout);
      if (!split) continue;
      for (auto& s : *split)
        if (!add(wire::RangePart{std::move(s.Lo), std::move(s.Hi), s.Count, std::move(s.Fingerprint), false, {}, false, ""}))
          return;
    }
    if (!parts.empty()) (void)flushParts();
  });
}

bool Replicator::listRun(PeerLink& pl, const std::string& bucket, const wire::IdRange& r) {
  // A page at a time, each frame one listed part, at most kListBatch refs per drill: a
  // run of any length costs a page of memory here and at most a batch at the peer, which
  // asks for the rest (`more`) once it has taken these in.
  const std::size_t base = partsBase(bucket) +
                           wire::partJSONSize(wire::RangePart{r.lo, r.hi, 0, "", true, {}, true, r.hi}) + kMaxBound;
  FramePacker<wire::VersionRef> refs(base, wire::refJSONSize);
  auto flush = [&](std::string hi, bool more) {
    wire::RangePart p{r.lo, std::move(hi), 0, "", true, refs.take(), more, more ? r.hi : ""};
    p.count = static_cast<std::int64_t>(p.refs.size());
    return pl.sendNow(wire::TypeRangeParts, wire::toJSON(wire::RangeParts{bucket, {std::move(p)}}));
  };
  std::string from = r.lo, last;
  std::size_t listed = 0;
  for (;;) {
    auto page = store_->ListRange(bucket, from, r.hi, kListPage + 1);
    if (!page) break;
    std::size_t fresh = 0;
    for (auto& ref : *page) {
      if (ref.VersionID == last) continue;  // the page starts at the last id of the one before
      if (listed == kListBatch) return flush(cutBetween(last, ref.VersionID), true);
      ++fresh;
      ++listed;
      last = ref.VersionID;
      wire::VersionRef w{std::move(ref.Key), std::move(ref.VersionID)};
      if (!refs.fits(w) && !flush(r.hi, false)) return false;
      refs.add(std::move(w));
    }
    if (page->size() < kListPage + 1 || fresh == 0) break;
    from = last;
  }
  return refs.empty() || flush(r.hi, false);
}

bool Replicator::parkListing(const std::string& nodeID, const std::string& bucket, const wire::IdRange& rest) {
  std::lock_guard lk(mu_);
  auto& pp = perPeer_[nodeID];
  if (pp.active + pp.pending.size() < kResumeBelow) return false;
  pp.parked.emplace_back(bucket, rest);
  return true;
}

void Replicator::resumeListingsLocked(const std::string& nodeID) {
  auto lit = peers_.find(nodeID);
  auto pit = perPeer_.find(nodeID);
  if (lit == peers_.end() || pit == perPeer_.end() || pit->second.parked.empty()) return;
  if (pit->second.active + pit->second.pending.size() >= kResumeBelow) return;
  for (auto& [bucket, rest] : std::exchange(pit->second.parked, {}))
    lit->second->sendJSON(wire::TypeRangeDrill, wire::toJSON(wire::RangeDrill{bucket, {rest}}));
}

void Replicator::handleRangeParts(const LinkPtr& from, const wire::RangeParts& p) {
  if (auto why = badParts(p)) {
    logging::warn("replication range parts refused", {{"peer", from->nodeID()}, {"bucket", p.bucket}, {"err", *why}});
    return;
  }
  // Compared on the writer: summing a run up reads it from the store.
  from->post([this, p](PeerLink& pl) {
    std::vector<store::VersionRef> listed;
    std::vector<wire::IdRange> rest;
    RangePacker drill(wire::headerLen + wire::toJSON(wire::RangeDrill{p.bucket, {}}).size(), wire::rangeJSONSize);
    auto flush = [&] {
      return pl.sendNow(wire::TypeRangeDrill, wire::toJSON(wire::RangeDrill{p.bucket, drill.take()}));
    };
    for (const auto& part : p.parts) {
      if (part.listed) {
        for (const auto& r : part.refs) listed.push_back(store::VersionRef{r.key, r.version_id});
        if (part.more) rest.push_back(wire::IdRange{part.hi, part.until, true});
        continue;
      }
      if (part.count == 0) continue;
      auto mine = store_->SummarizeRange(p.bucket, part.lo, part.hi);
      if (!mine) continue;
      if (mine->Count == part.count && mine->Fingerprint == part.fp) continue;
      wire::IdRange next{part.lo, part.hi, mine->Count * 2 <= part.count};
      if (!drill.fits(next) && !flush()) return;
      drill.add(std::move(next));
    }
    // The rest of a long listing is asked for now, or parked until the downloads this
    // node already has queued from the peer are few. Asked before the versions of this
    // part: the peer lists the next part while this one's versions are still on their way,
    // so each side works while the other does.
    for (auto& r : rest) {
      if (parkListing(pl.nodeID(), p.bucket, r)) continue;
      if (!drill.fits(r) && !flush()) return;
      drill.add(std::move(r));
    }
    if (!drill.empty() && !flush()) return;
    if (!listed.empty()) wantMissing(pl, p.bucket, listed, true);
  });
}

}  // namespace kivo::replication

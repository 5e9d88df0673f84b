// Blob transfer: serving contents to peers, receiving them, progress and the list of
// downloads in flight.
#include <condition_variable>

#include "logging/log.hpp"
#include "replication/download.hpp"
#include "replication/replicator.hpp"
#include "wire/frame.hpp"

namespace kivo::replication {

namespace {
using Clock = std::chrono::steady_clock;
}

// ---- Serving ----

void Replicator::serveBlob(PeerLink& pl, const wire::BlobRequest& req, const std::atomic<bool>& aborted) {
  auto f = store_->OpenByContentHash(req.content_hash);
  if (!f) {
    logging::debug("replication serve blob: not found", {{"hash", req.content_hash}});
    return;
  }
  // An offset of zero or less serves from the first byte. seq below starts at 0 for every request
  // whatever the offset, so a resumed transfer numbers its chunks afresh.
  if (req.offset > 0 && !f->seek(static_cast<std::uint64_t>(req.offset))) return;
  logging::debug("replication serve blob", {{"peer", pl.nodeID()}, {"hash", req.content_hash}, {"offset", req.offset}});
  std::vector<std::uint8_t> buf(wire::DefaultChunkSize);
  std::uint32_t seq = 0;
  for (;;) {
    if (aborted) return;
    auto n = f->read(reinterpret_cast<char*>(buf.data()), buf.size());
    if (!n) return;
    // End of content, which an empty blob reaches on the first pass. The early returns around it
    // send no BlobEnd, so a transfer broken off by a read error or an abort is not announced as
    // finished.
    if (*n == 0) {
      const std::string end = wire::toJSON(wire::BlobEnd{req.content_hash});
      pl.sendFrame(wire::Encode(pl.secret(), wire::TypeBlobEnd, end), wire::TypeBlobEnd, mesh::Lane::Bulk);
      return;
    }
    auto frame = wire::EncodeBlobChunk(pl.secret(), req.content_hash, seq, std::span(buf.data(), *n));
    if (!frame) {
      logging::warn("replication encode blob chunk", {{"hash", req.content_hash}, {"err", frame.error()}});
      return;
    }
    if (auto st = pl.peer().Send(*frame, mesh::Lane::Bulk); !st) {
      logging::warn("replication send blob chunk", {{"peer", pl.nodeID()},
                                                    {"hash", req.content_hash},
                                                    {"seq", static_cast<std::int64_t>(seq)},
                                                    {"bytes", static_cast<std::int64_t>(frame->size())},
                                                    {"err", st.error()}});
      return;
    }
    pl.countSent(frame->size());
    ++seq;
  }
}

// ---- Receiving ----

void Replicator::offerDownload(const LinkPtr& from, const store::Version& v) {
  // One Download stands for a content hash, so versions with the same content share a transfer. If
  // peers A and B both offer hash H, A's offer creates the download and queues it at A; B's only
  // adds an entry, which reassignLocked can fall back on.
  std::lock_guard lk(mu_);
  if (stopped_) return;
  auto it = downloads_.find(v.ContentHash);
  if (it != downloads_.end()) {
    auto& d = it->second;
    const bool known = std::any_of(d->offers.begin(), d->offers.end(), [&](const Download::Offer& o) {
      return o.fromNodeID == from->nodeID() && o.version.VersionID == v.VersionID;
    });
    if (!known) d->offers.push_back({from->nodeID(), v});
    // A transfer cut short earlier resumes from this peer.
    if (d->state == Download::State::Suspended) assignLocked(d, from->nodeID());
    return;
  }
  auto d = std::make_shared<Download>(v.ContentHash, v.Size, store_->TmpDir());
  d->offers.push_back({from->nodeID(), v});
  downloads_.emplace(v.ContentHash, d);
  assignLocked(d, from->nodeID());
}

// Called with mu_ held. State and peer have to be set before fillSlotsLocked runs, since it skips
// entries that fail either test. If the request cannot be prepared there, the download is already
// gone from downloads_ on return.
void Replicator::assignLocked(const DownloadPtr& d, const std::string& nodeID) {
  auto& pp = perPeer_[nodeID];
  d->peer = nodeID;
  d->state = Download::State::Queued;
  pp.pending.push_back(d->contentHash);
  fillSlotsLocked(nodeID);
}

// pending holds bare hashes that may have gone stale, so each is checked again against downloads_,
// the state and the peer. With a limit of 2, one active transfer and a, b, c pending, a starts if
// still valid, and b and c wait.
void Replicator::fillSlotsLocked(const std::string& nodeID) {
  auto lit = peers_.find(nodeID);
  if (lit == peers_.end()) return;
  auto& pp = perPeer_[nodeID];
  while (pp.active < opts_.maxActivePerPeer && !pp.pending.empty()) {
    const std::string hash = std::move(pp.pending.front());
    pp.pending.pop_front();
    auto it = downloads_.find(hash);
    if (it == downloads_.end()) continue;
    auto d = it->second;
    if (d->state != Download::State::Queued || d->peer != nodeID) continue;
    if (auto st = requestLocked(d, *lit->second); !st) {
      logging::warn("replication temp blob", {{"err", st.error()}});
      // dropLocked is not needed: the hash has already left pending and no slot has been counted
      // yet.
      downloads_.erase(it);
      d->discard();
      continue;
    }
    d->state = Download::State::Active;
    ++pp.active;
  }
  resumeListingsLocked(nodeID);
}

// Serves first starts, resumes and gaps alike: restart tells from which byte to ask. Only restart
// can fail here; a request that brings no chunks is left to maintenanceLoop.
Status Replicator::requestLocked(const DownloadPtr& d, PeerLink& from) {
  auto offset = d->restart();
  if (!offset) return fail(offset.error());
  from.sendJSON(wire::TypeBlobRequest, wire::toJSON(wire::BlobRequest{d->contentHash, *offset}));
  return ok();
}

void Replicator::reassignLocked(const DownloadPtr& d, const std::string& lostNodeID) {
  if (auto pit = perPeer_.find(lostNodeID); pit != perPeer_.end()) {
    auto& pp = pit->second;
    if (d->state == Download::State::Active && pp.active > 0) --pp.active;
    std::erase(pp.pending, d->contentHash);
  }
  // Cleared so that dropLocked below does not release the slot a second time: the state may still
  // be Active here.
  d->peer.clear();
  for (const auto& o : d->offers) {
    if (o.fromNodeID != lostNodeID && peers_.count(o.fromNodeID) != 0) {
      assignLocked(d, o.fromNodeID);
      return;
    }
  }
  if (d->received() > 0) {
    // Kept (file and hashing state) for a resume when the content is offered again.
    d->state = Download::State::Suspended;
    d->suspendedAt = Clock::now();
    return;
  }
  dropLocked(d);
}

// The pointer comparison spares a newer Download under the same hash. d must be the caller's own
// pointer, not a reference into downloads_, because the entry is erased before d is used again.
// The freed slot is not refilled here.
void Replicator::dropLocked(const DownloadPtr& d) {
  if (auto it = downloads_.find(d->contentHash); it != downloads_.end() && it->second == d) downloads_.erase(it);
  if (!d->peer.empty()) {
    if (auto pit = perPeer_.find(d->peer); pit != perPeer_.end()) {
      if (d->state == Download::State::Active && pit->second.active > 0) --pit->second.active;
      std::erase(pit->second.pending, d->contentHash);
    }
  }
  d->discard();
}

void Replicator::handleBlobChunk(const LinkPtr& from, std::span<const std::uint8_t> payload) {
  auto c = wire::DecodeBlobChunk(payload);
  if (!c) return;
  DownloadPtr d;
  {
    std::lock_guard lk(mu_);
    auto it = downloads_.find(c->contentHash);
    if (it == downloads_.end() || it->second->state != Download::State::Active || it->second->peer != from->nodeID())
      return;
    d = it->second;
    perPeer_[from->nodeID()].lastChunk = Clock::now();
  }
  Error err;
  // append runs outside mu_, so the download may be reassigned or dropped meanwhile; the branches
  // below that request again or drop it lock first and recheck state and peer.
  switch (d->append(c->seq, c->data, &err)) {
    case Download::Append::Ok:
      if (d->progressDue(opts_.progressThrottle)) emitProgress(d, false);
      return;
    case Download::Append::Stale:
      return;
    case Download::Append::Gap: {
      // A chunk went missing: ask again from what has arrived.
      std::lock_guard lk(mu_);
      if (d->state == Download::State::Active && d->peer == from->nodeID()) (void)requestLocked(d, *from);
      return;
    }
    case Download::Append::Oversize:
    case Download::Append::Failed: {
      const bool oversize = err.message().empty();
      std::vector<Download::Offer> offers;
      {
        std::lock_guard lk(mu_);
        if (d->state != Download::State::Active || d->peer != from->nodeID()) return;
        offers = d->offers;
        dropLocked(d);
        fillSlotsLocked(from->nodeID());
      }
      if (oversize) {
        logging::warn("replication blob larger than offered",
                      {{"peer", from->nodeID()}, {"hash", d->contentHash}, {"size", d->size}});
        for (const auto& o : offers) ack(o.fromNodeID, o.version, false, store::ErrIntegrity.text);
      } else {
        logging::warn("replication blob write", {{"err", err}});
      }
      return;
    }
  }
}

void Replicator::handleBlobEnd(const LinkPtr& from, const wire::BlobEnd& end) {
  DownloadPtr d;
  {
    std::lock_guard lk(mu_);
    auto it = downloads_.find(end.content_hash);
    if (it == downloads_.end() || it->second->state != Download::State::Active || it->second->peer != from->nodeID())
      return;
    if (!it->second->endPlausible()) return;
    d = it->second;
    // Taken out by hand, since dropLocked would discard the file finishDownload still needs. Late
    // chunks no longer find the entry, and the slot is free for the peer's next transfer before
    // this content is checked and committed.
    downloads_.erase(it);
    auto& pp = perPeer_[from->nodeID()];
    if (pp.active > 0) --pp.active;
    fillSlotsLocked(from->nodeID());
  }
  finishDownload(d);
}

void Replicator::finishDownload(const DownloadPtr& d) {
  auto info = d->finish();
  if (!info) {
    d->discard();
    return;
  }
  std::vector<Download::Offer> offers;
  {
    std::lock_guard lk(mu_);
    offers = d->offers;
  }
  // The first offer that matches the content takes the file, in the applier's next
  // batch; the other matching offers copy it from there once it is committed.
  std::optional<Download::Offer> first;
  std::vector<Download::Offer> copies, refused;
  for (auto& o : offers) {
    const auto& v = o.version;
    // For 10 received bytes with the offered hash, an offer of Size 10 and no ETag matches, and
    // one of Size 12 is refused.
    const bool matches = v.ContentHash == info->ContentHash && v.Size == info->Size &&
                         (v.ETag.empty() || v.ETag == info->ETag);
    if (matches && !first) {
      first = std::move(o);
    } else if (matches) {
      copies.push_back(std::move(o));
    } else {
      refused.push_back(std::move(o));
    }
  }
  // Runs on the applier's thread after the commit, or right here when no offer matched. In that
  // case copies is empty too, as the first match goes to first.
  auto done = [this, d, first, copies, refused](const Status& applied) {
    // Nothing of a refused content is left by the time its senders hear of it.
    d->discard();
    if (first) settle(first->fromNodeID, first->version, applied);
    for (const auto& o : copies) settle(o.fromNodeID, o.version, store_->ApplyRemoteVersion(o.version, nullptr));
    for (const auto& o : refused) settle(o.fromNodeID, o.version, fail(store::ErrIntegrity));
    emitProgress(d, true);
  };
  if (!first) {
    done(fail(store::ErrIntegrity));
    return;
  }
  Applier::Job job{store::RemoteVersion{first->version, d->path(), *info}, done};
  // Stopping: the file went with the job; nothing is acknowledged.
  if (!applier_->submit(std::move(job))) d->discard();
}

// Must not be called with mu_ held. The handler is called after the lock is released, so it may
// call InFlight without deadlock, and the shared pointer keeps a handler replaced meanwhile alive
// until the calls end.
void Replicator::emitProgress(const DownloadPtr& d, bool done) {
  std::shared_ptr<const std::function<void(const ProgressEvent&)>> fn;
  std::vector<Download::Offer> offers;
  {
    std::lock_guard lk(mu_);
    fn = onProgress_;
    if (!fn) return;
    offers = d->offers;
  }
  const std::int64_t received = d->received();
  for (const auto& o : offers)
    (*fn)(ProgressEvent{o.version.Bucket, o.version.Key, o.version.VersionID, d->contentHash, o.version.Size, received,
                        done});
}

// One item per offer, so a blob offered for three versions appears three times. Queued and
// suspended downloads are listed as well; one that handleBlobEnd has taken is not.
std::vector<ProgressItem> Replicator::InFlight() {
  std::lock_guard lk(mu_);
  std::vector<ProgressItem> out;
  for (const auto& [hash, d] : downloads_)
    for (const auto& o : d->offers)
      out.push_back(ProgressItem{o.version.Bucket, o.version.Key, o.version.VersionID, hash, o.version.Size,
                                 d->received()});
  return out;
}

void Replicator::maintenanceLoop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock wait(m);
  for (;;) {
    // Nothing notifies cv and the predicate stays false, so the wait ends only after a tick or on
    // a stop request.
    cv.wait_for(wait, stop, opts_.maintenanceTick, [] { return false; });
    if (stop.stop_requested()) return;
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    // Gathered first, because reassignLocked and dropLocked can erase from downloads_, which would
    // break the loop over it.
    std::vector<DownloadPtr> stalled, expired;
    for (const auto& [hash, d] : downloads_) {
      if (d->state == Download::State::Active) {
        auto last = d->lastChunk();
        // With a limit of 30 s, a blob silent for 40 s is not stalled if the same peer sent a
        // chunk of another 5 s ago.
        if (auto pit = perPeer_.find(d->peer); pit != perPeer_.end()) last = std::max(last, pit->second.lastChunk);
        if (now - last > opts_.stallLimit) stalled.push_back(d);
      } else if (d->state == Download::State::Suspended && now - d->suspendedAt > opts_.resumeGrace) {
        expired.push_back(d);
      }
    }
    for (auto& d : stalled) {
      // Copied because reassignLocked clears d->peer, while the freed slot still has to be
      // refilled for this peer.
      const std::string lost = d->peer;
      logging::warn("replication download stalled",
                    {{"peer", lost}, {"hash", d->contentHash}, {"received", d->received()}});
      reassignLocked(d, lost);
      fillSlotsLocked(lost);
    }
    for (auto& d : expired) dropLocked(d);
  }
}

}  // namespace kivo::replication

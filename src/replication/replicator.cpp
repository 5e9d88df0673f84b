/*
 * Turns the frames that connected peers deliver into store changes, answers and further gossip.
 * OnPeerFrame decodes a frame and dispatches it by type. A version offer passes through
 * handleVersion and is refused, found already held, applied at once, queued on the applier or
 * handed to a download. The applied ones end in settle, which acknowledges the sender and tells
 * the other peers. The maps of links, downloads, per-peer state and traffic share mu_, and links
 * are stopped only after it is released, because stopping one joins threads whose jobs may take
 * it.
 */
#include "replication/replicator.hpp"

#include "core/bytes.hpp"
#include "logging/log.hpp"
#include "replication/convert.hpp"
#include "replication/download.hpp"
#include "wire/deflate.hpp"
#include "wire/frame.hpp"

namespace kivo::replication {

Replicator::Replicator(std::shared_ptr<store::Replica> st, Options opts) : store_(std::move(st)), opts_(std::move(opts)) {
  // Built before the maintenance thread starts, so that thread finds the applier in place from its
  // first step.
  applier_ = std::make_unique<Applier>(
      [this](std::span<const store::RemoteVersion> batch) { return store_->ApplyRemoteVersions(batch); },
      opts_.applyBatch, opts_.applyQueue);
  maintenance_ = std::jthread([this](std::stop_token stop) { maintenanceLoop(stop); });
}

Replicator::~Replicator() { stop(); }

void Replicator::SetProgressObserver(std::function<void(const ProgressEvent&)> fn) {
  std::lock_guard lk(mu_);
  // Held through a shared pointer to a const function: whoever copied the pointer under mu_ can
  // still call the old observer after it has been replaced. An empty function clears it.
  onProgress_ = fn ? std::make_shared<const std::function<void(const ProgressEvent&)>>(std::move(fn)) : nullptr;
}

void Replicator::stop() {
  std::map<std::string, LinkPtr> links;
  std::map<std::string, DownloadPtr> downloads;
  {
    // The flag is set in the same locked section that empties the maps. A connection arriving at
    // the same moment is therefore either in the swapped map and stopped below, or sees stopped_
    // in OnPeerConnected and stops its own link.
    std::lock_guard lk(mu_);
    stopped_ = true;
    links.swap(peers_);
    downloads.swap(downloads_);
    perPeer_.clear();
  }
  maintenance_.request_stop();
  if (maintenance_.joinable()) maintenance_.join();
  // The batch under way completes; its acknowledgements find no link and are dropped.
  applier_->stop();
  // Done without mu_: stop() joins the link's writer, and a job running there may be waiting for
  // the lock, as parkListing does.
  for (auto& [id, l] : links) l->stop();
  for (auto& [h, d] : downloads) d->discard();
}

// Milliseconds since the Unix epoch, unless the options supply a clock. The checks of offered
// versions, buckets and purge records take this as the present time.
std::int64_t Replicator::nowMs() const {
  if (opts_.nowMs) return opts_.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns null when the peer is not connected. The shared pointer keeps the link alive for the
// caller even if the peer disconnects meanwhile.
Replicator::LinkPtr Replicator::link(const std::string& nodeID) {
  std::lock_guard lk(mu_);
  auto it = peers_.find(nodeID);
  return it == peers_.end() ? nullptr : it->second;
}

// A snapshot, so callers serialise and send with mu_ released. News that began on this node passes
// an empty id, to leave out no peer.
std::vector<Replicator::LinkPtr> Replicator::linksExcept(const std::string& nodeID) {
  std::lock_guard lk(mu_);
  std::vector<LinkPtr> out;
  for (const auto& [id, l] : peers_)
    if (id != nodeID) out.push_back(l);
  return out;
}

// ---- Gossip ----

void Replicator::OnLocalVersion(const store::Version& v) { gossip("", v); }

void Replicator::OnLocalBucket(const store::BucketRecord& r) {
  const std::string body = wire::toJSON(bucketToWire(r));
  for (auto& l : linksExcept("")) l->sendJSON(wire::TypeBucketAnnounce, body, true);
}

// Leaves out the peer the version came from. Relaying dies out because a node that already holds
// the version only acknowledges it: if A tells B and C, and B passes it on to C, C answers "have"
// and sends nothing further.
void Replicator::gossip(const std::string& exceptNodeID, const store::Version& v) {
  const std::string body = wire::toJSON(toMeta(v));
  for (auto& l : linksExcept(exceptNodeID)) l->sendJSON(wire::TypeVersionAnnounce, body, true);
}

// ---- Peers ----

std::shared_ptr<WireCounters> Replicator::counters(const std::string& nodeID) {
  std::lock_guard lk(mu_);
  // The entry outlives the session, since a disconnect does not erase it, so a peer that
  // reconnects goes on with its earlier totals.
  auto& c = traffic_[nodeID];
  if (!c) c = std::make_shared<WireCounters>();
  return c;
}

std::vector<PeerTraffic> Replicator::Traffic() {
  std::lock_guard lk(mu_);
  std::vector<PeerTraffic> out;
  // The counters keep moving while they are read one by one, so the figures of one peer may be
  // moments apart.
  for (const auto& [id, c] : traffic_)
    out.push_back(PeerTraffic{id, c->bytesSent, c->framesSent, c->bytesReceived, c->framesReceived});
  return out;
}

void Replicator::OnPeerConnected(const std::shared_ptr<mesh::Peer>& peer) {
  // Built before mu_ is taken, because counters() locks it itself.
  auto l = std::make_shared<PeerLink>(
      peer, opts_.link,
      [this](PeerLink& pl, const wire::BlobRequest& req, const std::atomic<bool>& aborted) {
        serveBlob(pl, req, aborted);
      },
      [this](PeerLink& pl) {
        logging::info("replication periodic check", {{"peer", pl.nodeID()}});
        startAntiEntropy(pl);
      },
      [this](PeerLink& pl) { startAntiEntropy(pl); }, counters(peer->NodeID()));
  LinkPtr old;
  bool stopped = false;
  {
    std::lock_guard lk(mu_);
    stopped = stopped_;
    if (!stopped) {
      auto& slot = peers_[peer->NodeID()];
      old = std::move(slot);
      slot = l;
      // A new session of a peer that never reported the old one's end: its transfers
      // in progress are asked for again on the new session, from the bytes received.
      for (auto& [hash, d] : downloads_) {
        if (d->state == Download::State::Active && d->peer == peer->NodeID()) (void)requestLocked(d, *l);
      }
    }
  }
  if (stopped) {
    l->stop();
    return;
  }
  // The replaced link is stopped only now, outside the lock, since that waits for its threads.
  if (old) old->stop();
  logging::info("replication peer connected", {{"peer", peer->NodeID()}});
  // Posted once the link is registered: OnPeerFrame drops frames from a node without a link, so
  // answers to an earlier round could be lost.
  l->post([this](PeerLink& pl) { startAntiEntropy(pl); });
}

void Replicator::OnPeerDisconnected(const std::string& nodeID) {
  LinkPtr gone;
  {
    std::lock_guard lk(mu_);
    auto it = peers_.find(nodeID);
    if (it != peers_.end()) {
      gone = std::move(it->second);
      peers_.erase(it);
    }
    // Collected first, so that reassignLocked does not run inside a loop over downloads_, where
    // erasing the current entry would break the iteration.
    std::vector<DownloadPtr> affected;
    for (auto& [h, d] : downloads_)
      if (d->peer == nodeID) affected.push_back(d);
    for (auto& d : affected) reassignLocked(d, nodeID);
    // Parked listings go with this entry. The anti-entropy round of the next connection finds
    // again what they would have fetched.
    perPeer_.erase(nodeID);
  }
  if (gone) gone->stop();
  logging::info("replication peer disconnected", {{"peer", nodeID}});
}

void Replicator::OnPeerFrame(const std::string& nodeID, std::span<const std::uint8_t> frame) {
  LinkPtr from = link(nodeID);
  if (!from) return;
  // Counted before decoding, so rejected frames are part of the traffic too.
  from->countReceived(frame.size());
  auto dec = wire::Decode(from->secret(), frame);
  if (!dec) {
    logging::warn("replication frame rejected", {{"peer", nodeID}, {"err", dec.error()}});
    return;
  }
  const auto body = dec->payload;
  // A body that does not parse is dropped without an answer, and the link stays up.
  switch (dec->type) {
    case wire::TypeVersionAnnounce:
      if (auto m = wire::parseVersionMeta(body)) handleVersion(from, *m, false);
      break;
    case wire::TypeVersionMeta:
      if (auto m = wire::parseVersionMeta(body)) handleVersion(from, *m, true);
      break;
    case wire::TypeVersionBatch:
      if (opts_.inlineMax <= 0) break;
      if (auto b = unpackVersions(body)) {
        for (const auto& m : b->versions) handleVersion(from, m, true);
      } else {
        logging::warn("replication version batch refused", {{"peer", nodeID}, {"err", b.error()}});
      }
      break;
    case wire::TypeVersionWant:
      if (auto w = wire::parseVersionWant(body)) handleVersionWant(from, *w);
      break;
    case wire::TypeBlobRequest:
      if (auto r = wire::parseBlobRequest(body)) from->requestBlob(std::move(*r));
      break;
    case wire::TypeBlobChunk:
      handleBlobChunk(from, body);
      break;
    case wire::TypeBlobEnd:
      if (auto e = wire::parseBlobEnd(body)) handleBlobEnd(from, *e);
      break;
    case wire::TypeDigest:
      if (auto d = wire::parseDigest(body)) handleDigest(from, *d);
      break;
    case wire::TypeDigestDrill:
      if (auto d = wire::parseDigestDrill(body)) handleDigestDrill(from, *d);
      break;
    case wire::TypeDigestRefs:
      if (auto d = wire::parseDigestRefs(body)) handleDigestRefs(from, *d);
      break;
    case wire::TypeRangeDrill:
      if (!opts_.rangeReconcile) break;
      if (auto d = wire::parseRangeDrill(body)) handleRangeDrill(from, *d);
      break;
    case wire::TypeRangeParts:
      if (!opts_.rangeReconcile) break;
      if (auto p = wire::parseRangeParts(body)) handleRangeParts(from, *p);
      break;
    case wire::TypePurge:
      if (auto p = wire::parsePurgeRecords(body)) handlePurges(from, *p);
      break;
    case wire::TypeBucketAnnounce:
      if (auto b = wire::parseBucketAnnounce(body)) handleBucket(from, *b, body);
      break;
    default:
      break;  // hello, acknowledgements and unknown types carry nothing to act on
  }
}

// ---- Version offers ----

void Replicator::ack(const std::string& nodeID, const store::Version& v, bool accepted, const std::string& reason) {
  if (auto l = link(nodeID))
    l->sendJSON(wire::TypeVersionAck, wire::toJSON(wire::VersionAck{v.Bucket, v.Key, v.VersionID, accepted, reason}));
}

// Takes a node id rather than a link because it may run later, from the applier: ack looks up
// whichever link the peer has by then and sends nothing if there is none. A version that failed to
// apply is not gossiped.
void Replicator::settle(const std::string& fromNodeID, const store::Version& v, const Status& applied) {
  if (!applied) {
    logging::warn("replication apply", {{"bucket", v.Bucket}, {"key", v.Key}, {"err", applied.error()}});
    ack(fromNodeID, v, false, applied.error().message());
    return;
  }
  ack(fromNodeID, v, true, "");
  gossip(fromNodeID, v);
}

// The cheap answers come first, and content is fetched only when nothing else settles the offer.
// `batched` matters just for versions that need no transfer: those are queued on the applier
// instead of being applied on the delivering thread.
void Replicator::handleVersion(const LinkPtr& from, const wire::VersionMeta& m, bool batched) {
  store::Version v = fromMeta(m);
  if (auto why = checkOffer(m, nowMs())) {
    logging::warn("replication version refused", {{"peer", from->nodeID()}, {"bucket", m.bucket}, {"err", *why}});
    ack(from->nodeID(), v, false, *why);
    return;
  }
  // A failed lookup counts as "not held", so the offer goes on to the next steps rather than being
  // refused.
  if (auto has = store_->HasVersion(v.Bucket, v.Key, v.VersionID); has && *has) {
    ack(from->nodeID(), v, true, "have");
    return;
  }
  if (auto purged = store_->IsPurged(v.VersionID); purged && *purged) {
    ack(from->nodeID(), v, false, "purged");
    // The refusal alone would leave the peer offering the version again; the purge record lets it
    // delete its own copy.
    answerPurged(from, v);
    return;
  }
  if (!m.data.empty() && !v.Deleted && opts_.inlineMax > 0) {
    auto received = receiveInline(v, m.data, store_->TmpDir());
    if (received) {
      const std::string fromNodeID = from->nodeID();
      (void)applier_->submit(
          Applier::Job{std::move(*received), [this, fromNodeID, v](const Status& st) { settle(fromNodeID, v, st); }});
      return;
    }
    // Fetched as a blob instead: the peer holds the content, only its copy here failed.
    logging::warn("replication inline content", {{"peer", from->nodeID()}, {"key", v.Key}, {"err", received.error()}});
  }
  // A deletion carries no content, and content already stored under the same hash need not be sent
  // again.
  if (v.Deleted || store_->HasContentHash(v.ContentHash)) {
    if (!batched) {
      settle(from->nodeID(), v, store_->ApplyRemoteVersion(v, nullptr));
      return;
    }
    const std::string fromNodeID = from->nodeID();
    (void)applier_->submit(Applier::Job{store::RemoteVersion{v, {}, {}},
                                        [this, fromNodeID, v](const Status& st) { settle(fromNodeID, v, st); }});
    return;
  }
  offerDownload(from, v);
}

void Replicator::handleVersionWant(const LinkPtr& from, const wire::VersionWant& want) {
  // Read and sent on the writer, a record (or a packed frame of them) at a time: a long
  // list costs little memory here and does not hold up the frames that follow on the
  // delivering thread.
  from->post([this, want](PeerLink& pl) {
    // A peer that takes inline contents takes the records packed as well.
    const std::int64_t inlineLimit = std::min(want.inline_max, opts_.inlineMax);
    std::vector<std::string> packed;
    std::size_t packedBytes = 0;
    auto flush = [&] {
      // True means carry on, also when there was nothing to send; false means the send failed and
      // the job ends.
      if (packed.empty()) return true;
      const std::string body = wire::deflate(wire::versionBatchJSON(packed));
      packed.clear();
      packedBytes = 0;
      return pl.sendNow(wire::TypeVersionBatch, body);
    };
    for (const auto& ref : want.versions) {
      auto v = store_->GetVersion(want.bucket, ref.key, ref.version_id);
      // A version this node cannot read is passed over, and the peer gets no answer for it.
      if (!v) continue;
      v->Bucket = want.bucket;
      v->Key = ref.key;
      auto meta = toMeta(*v);
      // The limit is the smaller of both sides' settings: a peer asking for 4096 where this node
      // allows 1024 gets 1024. If either is 0, each record goes in its own frame without content.
      if (inlineLimit <= 0) {
        if (!pl.sendNow(wire::TypeVersionMeta, wire::toJSON(meta))) return;  // the session has ended
        continue;
      }
      // Content that is not returned here leaves the record without data, and the receiver then
      // fetches it as a blob if it lacks it.
      if (auto data = readInline(*store_, *v, inlineLimit)) meta.data = bytes::base64Encode(*data);
      std::string json = wire::toJSON(meta);
      // Measured on the text before compression, with one byte per record for the separator. A
      // record larger than the whole limit still goes out, alone, because flushing an empty batch
      // succeeds.
      if (packedBytes + json.size() + 1 > kBatchText && !flush()) return;
      packedBytes += json.size() + 1;
      packed.push_back(std::move(json));
    }
    (void)flush();
  });
}

void Replicator::handleBucket(const LinkPtr& from, const wire::BucketAnnounce& b, std::span<const std::uint8_t> body) {
  if (auto why = checkBucket(b, nowMs())) {
    logging::warn("replication bucket refused",
                  {{"peer", from->nodeID()}, {"bucket", b.name}, {"bucket_id", b.bucket_id}, {"err", *why}});
    return;
  }
  auto changed = store_->ApplyRemoteBucket(bucketFromWire(b));
  if (!changed) {
    logging::warn("replication apply bucket", {{"bucket", b.name}, {"err", changed.error()}});
    return;
  }
  // An unchanged record stops here, which keeps bucket news from circling the mesh.
  if (!*changed) return;
  // The received body is passed on byte for byte, so members this node does not know reach the
  // next peers intact.
  const std::string relay(reinterpret_cast<const char*>(body.data()), body.size());
  for (auto& l : linksExcept(from->nodeID())) l->sendJSON(wire::TypeBucketAnnounce, relay, true);
}

}  // namespace kivo::replication

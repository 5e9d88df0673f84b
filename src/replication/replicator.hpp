// Replicator: makes the stores of paired nodes converge.
//
//  - Gossip: every version and bucket record committed here is offered to every
//    connected peer; a version applied from one peer is offered to the others.
//  - Blob transfer: a content this node lacks is fetched from a peer that offered it,
//    in chunks, hashed while it arrives and filed by the store once complete and
//    verified. At most maxActivePerPeer downloads run per peer (the rest queue), one
//    download per content whoever offers it, and a transfer cut short resumes from the
//    bytes already received when the content is offered again. Small contents this
//    node asked for by want come inside the answer instead (inline_content.hpp).
//  - Anti-entropy: at every connection and every antiEntropyPeriod, bucket records and
//    per-shard digests are exchanged and whatever one side lacks is pulled.
//  - Purge records: a permanent version delete made here is sent to every peer, one
//    applied from a peer is relayed to the others, a version a record removed is never
//    taken back (from an announce, a want or a peer's list), and each digest carries a
//    summary of the bucket's records, so peers whose records differ push theirs.
//
// Threads: the store's hooks run on committing threads and only queue frames; frames
// from a peer arrive on that peer's delivering thread (one at a time, in order); each
// peer has a PeerLink (writer and blob server threads); one maintenance thread abandons
// stalled downloads and forgets old partial ones. All threads are owned: stop() joins
// them. mu_ guards the peer and download tables; each download has its own lock (taken
// after mu_ when both are needed). No lock is held while calling the store, a peer's
// Send or the progress observer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "mesh/peer.hpp"
#include "replication/applier.hpp"
#include "replication/inline_content.hpp"
#include "replication/peer_link.hpp"
#include "store/replica.hpp"
#include "wire/bodies.hpp"

namespace kivo::replication {

struct ProgressEvent {
  std::string Bucket;  // bucket id
  std::string Key;
  std::string VersionID;
  std::string ContentHash;
  std::int64_t Size = 0;
  std::int64_t Received = 0;
  bool Done = false;
};

struct ProgressItem {
  std::string bucket;
  std::string key;
  std::string version_id;
  std::string content_hash;
  std::int64_t size = 0;
  std::int64_t received = 0;
};

struct PeerTraffic {
  std::string node;
  std::uint64_t bytesSent = 0, framesSent = 0;
  std::uint64_t bytesReceived = 0, framesReceived = 0;
};

struct Options {
  std::size_t maxActivePerPeer = 4;
  // Versions applied together in one store transaction at most, and ready versions
  // waiting for the applier at most (a peer's delivery waits beyond that).
  std::size_t applyBatch = 512;
  std::size_t applyQueue = 2048;
  // A download with no chunk from its peer for this long is abandoned and, when
  // another peer offered the content, resumed there.
  std::chrono::milliseconds stallLimit{120'000};
  // A partial download whose peer went away (or stalled) is kept this long for a resume:
  // longer than the periodic anti-entropy, which offers the content again.
  std::chrono::milliseconds resumeGrace{20 * 60'000};
  std::chrono::milliseconds progressThrottle{250};
  std::chrono::milliseconds maintenanceTick{1'000};
  PeerLink::Options link{};
  // Offer and answer range drills (reconcile.cpp) to peers that offer them too. Off,
  // the node speaks only the shard drill, as nodes that predate ranges do (tests).
  bool rangeReconcile = true;
  // Contents up to this size are asked for, and answered, inside the versions' records
  // (inline_content.hpp); 0: never, as nodes that predate it (tests).
  std::int64_t inlineMax = kInlineMax;
  // The wall clock in ms since the Unix epoch (stamps of peers are checked against it).
  std::function<std::int64_t()> nowMs;
};

class Download;

class Replicator final : public mesh::PeerObserver {
 public:
  Replicator(std::shared_ptr<store::Replica> st, Options opts = {});
  ~Replicator() override;
  Replicator(const Replicator&) = delete;
  Replicator& operator=(const Replicator&) = delete;

  // Set once, before the first peer connects.
  void SetProgressObserver(std::function<void(const ProgressEvent&)> fn);
  // Ends every peer link and the maintenance thread, removes partial downloads;
  // idempotent. Peers reported afterwards are ignored.
  void stop();

  // The store's hooks.
  void OnLocalVersion(const store::Version& v);
  void OnLocalBucket(const store::BucketRecord& r);
  void OnLocalPurge(const store::PurgeRecord& r);

  void OnPeerConnected(const std::shared_ptr<mesh::Peer>& peer) override;
  void OnPeerDisconnected(const std::string& remoteNodeID) override;
  void OnPeerFrame(const std::string& remoteNodeID, std::span<const std::uint8_t> frame) override;

  std::vector<ProgressItem> InFlight();
  // Frames and bytes exchanged with each peer seen since start, over all its sessions.
  std::vector<PeerTraffic> Traffic();

 private:
  using LinkPtr = std::shared_ptr<PeerLink>;
  using DownloadPtr = std::shared_ptr<Download>;

  struct PeerDownloads {
    std::size_t active = 0;
    std::deque<std::string> pending;  // content hashes waiting for a slot, in order
    std::chrono::steady_clock::time_point lastChunk{};
    // Listings of the peer's runs to resume once the backlog above is short (bucket,
    // rest of the run): a backlog of any size is pulled a page at a time.
    std::vector<std::pair<std::string, wire::IdRange>> parked;
  };

  LinkPtr link(const std::string& nodeID);
  std::shared_ptr<WireCounters> counters(const std::string& nodeID);
  std::vector<LinkPtr> linksExcept(const std::string& nodeID);
  std::int64_t nowMs() const;

  // Gossip and offers.
  void gossip(const std::string& exceptNodeID, const store::Version& v);
  // `batched`: applied with others in the applier (a listing's answer); else at once
  // (gossip of a single new version).
  void handleVersion(const LinkPtr& from, const wire::VersionMeta& m, bool batched);
  void handleVersionWant(const LinkPtr& from, const wire::VersionWant& want);
  void handleBucket(const LinkPtr& from, const wire::BucketAnnounce& b, std::span<const std::uint8_t> body);
  void ack(const std::string& nodeID, const store::Version& v, bool accepted, const std::string& reason);
  void settle(const std::string& fromNodeID, const store::Version& v, const Status& applied);

  // Blob transfer (blobxfer.cpp).
  void offerDownload(const LinkPtr& from, const store::Version& v);
  void serveBlob(PeerLink& link, const wire::BlobRequest& req, const std::atomic<bool>& aborted);
  void handleBlobChunk(const LinkPtr& from, std::span<const std::uint8_t> payload);
  void handleBlobEnd(const LinkPtr& from, const wire::BlobEnd& end);
  // Gives a download to a peer: starts it when the peer has a free slot, else queues
  // it. Under mu_.
  void assignLocked(const DownloadPtr& d, const std::string& nodeID);
  // Asks `from` for the content from the bytes received so far (creating the temp file
  // on first use). Under mu_.
  Status requestLocked(const DownloadPtr& d, PeerLink& from);
  // Starts the next queued downloads of a peer while it has free slots. Under mu_.
  void fillSlotsLocked(const std::string& nodeID);
  // Sends the parked listings of a peer once its backlog is short. Under mu_.
  void resumeListingsLocked(const std::string& nodeID);
  // Parks the rest of a listing while the peer's backlog is long; false: ask now.
  bool parkListing(const std::string& nodeID, const std::string& bucket, const wire::IdRange& rest);
  // A download lost its peer (gone, stalled): moves it to another connected peer that
  // offered it, or keeps it for a resume (or drops it when nothing was received).
  // Under mu_.
  void reassignLocked(const DownloadPtr& d, const std::string& lostNodeID);
  void dropLocked(const DownloadPtr& d);
  void finishDownload(const DownloadPtr& d);
  void emitProgress(const DownloadPtr& d, bool done);
  void maintenanceLoop(std::stop_token stop);

  // Purge records (purges.cpp).
  void handlePurges(const LinkPtr& from, const wire::PurgeRecords& p);
  // Sends the purge record of a version a peer offered back to it (it lacks the record).
  void answerPurged(const LinkPtr& from, const store::Version& v);
  // Sends every purge record of the bucket to the peer, on its writer, a frame at a time.
  void pushPurges(const LinkPtr& to, const std::string& bucket);
  std::optional<wire::PurgeSummary> purgeSummary(const std::string& bucket);

  // Anti-entropy (antientropy.cpp).
  void startAntiEntropy(PeerLink& link);
  void handleDigest(const LinkPtr& from, const wire::Digest& d);
  void handleDigestDrill(const LinkPtr& from, const wire::DigestDrill& d);
  void handleDigestRefs(const LinkPtr& from, const wire::DigestRefs& d);
  // Asks the peer for the versions of `refs` this store lacks (and no purge removed);
  // `now`: sent on the calling thread, which must be the peer's writer.
  void wantMissing(PeerLink& from, const std::string& bucket, const std::vector<store::VersionRef>& refs, bool now);

  // Range reconciliation (reconcile.cpp).
  void drillShards(const LinkPtr& to, const std::string& bucket, const std::vector<std::string>& shards);
  void handleRangeDrill(const LinkPtr& from, const wire::RangeDrill& d);
  void handleRangeParts(const LinkPtr& from, const wire::RangeParts& p);
  // Sends every ref of the run, a frame at a time, on the peer's writer; false once a
  // send failed (the session has ended).
  bool listRun(PeerLink& pl, const std::string& bucket, const wire::IdRange& r);

  const std::shared_ptr<store::Replica> store_;
  const Options opts_;
  std::shared_ptr<const std::function<void(const ProgressEvent&)>> onProgress_;  // set before peers

  std::unique_ptr<Applier> applier_;  // stopped (not reset) by stop()

  std::mutex mu_;
  bool stopped_ = false;                               // guarded by mu_
  std::map<std::string, LinkPtr> peers_;               // guarded by mu_
  std::map<std::string, DownloadPtr> downloads_;       // guarded by mu_: by content hash
  std::map<std::string, PeerDownloads> perPeer_;       // guarded by mu_
  std::map<std::string, std::shared_ptr<WireCounters>> traffic_;  // guarded by mu_; kept after sessions end
  std::jthread maintenance_;
};

}  // namespace kivo::replication

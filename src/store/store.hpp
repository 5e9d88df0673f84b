// The node's versioned object store.
//
// An SQLite index (index.db: buckets, versions, current pointers, devices, meta) plus
// one immutable blob file per object version (objects/<shard>/<versionID>) and a
// cache of preview images (cache/previews/<shard>/<versionID>_<size>.jpg). Objects
// are never overwritten: every write adds a version stamped by the node's hybrid
// clock and naming the versions it supersedes; the current version and the conflict
// flag of an object are recomputed in every write transaction, from the object's heads,
// which are kept indexed (tables heads and superseded), so a write costs the same
// however long the object's history.
//
// Every object operation takes the bucket ID (never the display name); handlers map
// names with BucketIDByName and show names with BucketNameByID.
//
// The store's users hold a role, not the Store: Objects and Buckets (as Catalog) for the
// S3 and management APIs, Replica for the replicator, Devices for the device routes and
// the mesh. Only the node's wiring (app) opens, owns and closes the Store. Transactions,
// blob paths and the meta table are internal (internal.hpp).
//
// Thread-safety: a Store may be called from any number of threads at once. All write
// transactions of the process are serialised by one write mutex, and writers that
// arrive while a commit is in progress share the next commit (group_commit.hpp); a
// write returns once its commit is durable. Reads use a pool of
// at most 4 SQLite connections in WAL mode and never wait for the writer. Blob files
// are written and hashed before the write mutex is taken. Hooks and the change
// observer run on the calling thread after the commit, with no store lock held; they
// may call back into the store. After Close every operation fails with ErrClosed.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "hlc/hlc.hpp"
#include "store/catalog.hpp"
#include "store/devices.hpp"
#include "store/env.hpp"
#include "verid/verid.hpp"
#include "store/replica.hpp"
#include "store/types.hpp"

namespace kivo::store {

struct Options {
  std::string DataDir;
  std::string NodeID;
  // The disk as the store sees it; empty: the real one.
  std::shared_ptr<Env> env = nullptr;
};

namespace sqlite {
class Conn;
}
class Tx;
class GroupCommit;
struct TempFile;
class Pool;
class Internals;
struct RemoteStage;
struct Placed;

class Store final : public Catalog, public Replica, public Devices {
 public:
  // Creates the directories, opens index.db (WAL, synchronous FULL, busy timeout
  // 5 s, foreign keys on, on every pooled connection), checks and migrates the schema
  // (a newer one is refused with ErrSchemaTooNew, changing nothing), restores
  // the clock, empties tmp/ and removes orphan blobs (removeOrphanBlobs), then starts
  // computing the version digests in the background. Errors: "store: NodeID required", "store: mkdir ...",
  // "store: open db: ...", "store: apply schema: ...".
  static Result<std::shared_ptr<Store>> Open(const Options& opts);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database: waits for statements in flight, then releases every
  // connection. Later calls fail with ErrClosed. Idempotent.
  Status Close();
  bool closed() const;

  std::string NodeID() const;
  void AdoptNodeID(std::string_view nodeID) override;
  // A new version id from this store's generator: ids of one store increase strictly.
  // PutVersionWithID takes one made beforehand.
  std::string NewVersionID() { return ids_.New(); }
  const std::filesystem::path& DataDir() const { return dataDir_; }
  // <DataDir>/tmp: emptied at every open. Callers that hand a finished file over
  // (PutVersionFromFile, ApplyRemoteVersionFromFile) should write it here so the rename
  // stays on one file system and crash leftovers are cleared.
  const std::filesystem::path& TmpDir() const override { return tmp_; }
  // The store's disk environment: files kept beside the store's own (multipart
  // uploads) are made durable through it, so they share its fault injection.
  Env& env() const { return *env_; }
  MultipartUploads& Uploads() override { return *uploads_; }

  // The UI's view of every committed object and bucket change; install once.
  void SetChangeObserver(ChangeObserver fn);

  // ---- Objects ----
  Result<Version> PutVersion(std::string_view bucket, std::string_view key, std::string_view contentType,
                             const Reader& reader, const UserMeta& meta = {},
                             const WriteCondition& condition = {}) override;
  Result<Version> PutVersionWithID(std::string_view versionID, std::string_view bucket, std::string_view key,
                                   std::string_view contentType, const Reader& reader, const UserMeta& meta = {},
                                   const WriteCondition& condition = {}) override;
  Result<Version> PutVersionFromFile(std::string_view bucket, std::string_view key, std::string_view contentType,
                                     const std::filesystem::path& path, const BlobInfo& info,
                                     const UserMeta& meta = {}) override;
  Result<Version> CopyVersion(const Version& src, std::string_view dstBucket, std::string_view dstKey,
                              std::string_view contentType, const std::optional<UserMeta>& meta = std::nullopt,
                              const WriteCondition& condition = {}) override;
  Result<Version> DeleteObject(std::string_view bucket, std::string_view key) override;
  Result<Version> Resolve(std::string_view bucket, std::string_view key, std::string_view winnerVersionID) override;
  Result<Version> PurgeVersion(std::string_view bucket, std::string_view key, std::string_view versionID) override;
  Result<Version> GetCurrent(std::string_view bucket, std::string_view key) override;
  // Also Replica's.
  Result<Version> GetVersion(std::string_view bucket, std::string_view key, std::string_view versionID) override;
  // Also Replica's.
  Result<bool> HasVersion(std::string_view bucket, std::string_view key, std::string_view versionID) override;
  Result<std::vector<Version>> ListVersions(std::string_view bucket, std::string_view key) override;
  Result<std::vector<Version>> ListVersionsPage(std::string_view bucket, std::string_view key,
                                                std::string_view after, std::size_t limit) override;
  Result<std::vector<Version>> ListVersionsFrom(std::string_view bucketID, std::string_view from, bool inclusive,
                                                std::string_view afterVersionID,
                                                const std::optional<std::string>& before,
                                                std::size_t limit) override;
  Result<std::vector<Conflict>> ListConflicts() override;
  Result<std::vector<ObjectInfo>> ListObjects(std::string_view bucket, std::string_view prefix, int maxKeys) override;
  Result<std::vector<SearchResult>> SearchObjects(std::string_view query, int maxKeys) override;
  Result<std::vector<ObjectInfo>> ListObjectsFrom(std::string_view bucketID, std::string_view from, bool inclusive,
                                                  const std::optional<std::string>& before,
                                                  std::size_t limit) override;
  Result<BlobFile> Open(const Version& v) override;
  Result<BlobFile> OpenCachedPreview(std::string_view versionID, int size) override;
  Status SaveCachedPreview(std::string_view versionID, int size, const Reader& reader) override;

  Result<std::int64_t> ReclaimableBytes() override;
  std::int64_t IndexFileBytes() override;

  // ---- Buckets ----
  std::optional<std::string> BucketIDByName(std::string_view name) override;
  std::optional<std::string> BucketNameByID(std::string_view bucketID) override;
  Result<bool> bucketLiveByID(std::string_view bucketID) override;
  Status CreateBucket(std::string_view id, std::string_view name) override;
  Status SeedDefaultBuckets() override;
  Status DeleteBucket(std::string_view bucketID) override;
  Status DeleteBucketIfEmpty(std::string_view bucketID) override;
  Status SetBucketMeta(std::string_view bucketID, std::string_view name, std::string_view label,
                       std::string_view icon, std::optional<BucketRetention> retention = std::nullopt) override;
  Result<std::vector<Bucket>> ListBuckets() override;
  Result<std::vector<BucketUsage>> ListBucketUsage() override;

  // ---- Replica ----
  void SetVersionHook(VersionHook fn) override;
  void SetBucketHook(BucketHook fn) override;
  void SetPurgeHook(PurgeHook fn) override;
  Result<std::vector<BucketRecord>> ListBucketRecords() override;
  Result<bool> ApplyRemoteBucket(const BucketRecord& record) override;
  bool HasContentHash(std::string_view contentHash) override;
  Result<BlobFile> OpenByContentHash(std::string_view contentHash) override;
  Status ApplyRemoteVersion(const Version& v, const Reader* blob) override;
  Status ApplyRemoteVersionFromFile(const Version& v, const std::filesystem::path& path,
                                    const BlobInfo& info) override;
  std::vector<Status> ApplyRemoteVersions(std::span<const RemoteVersion> batch) override;
  Result<bool> IsPurged(std::string_view versionID) override;
  Result<PurgeRecord> GetPurge(std::string_view versionID) override;
  Result<bool> ApplyRemotePurge(const PurgeRecord& record) override;
  Result<PurgeDigest> PurgeDigestOf(std::string_view bucket) override;
  Result<std::vector<PurgeRecord>> ListPurgesPage(std::string_view bucket, std::string_view afterVersionID,
                                                  std::size_t limit) override;
  Result<std::vector<ShardDigest>> VersionDigest(std::string_view bucket) override;
  Result<std::vector<VersionRef>> ListVersionIDs(std::string_view bucket, std::string_view shard) override;
  Result<std::vector<VersionRef>> ListVersionIDsPage(std::string_view bucket, std::string_view shard,
                                                     std::string_view afterVersionID, std::size_t limit) override;
  Result<std::vector<VersionRef>> MissingVersions(std::string_view bucket,
                                                  const std::vector<VersionRef>& refs) override;
  Result<RangeSummary> SummarizeRange(std::string_view bucket, std::string_view lo, std::string_view hi) override;
  Result<std::vector<RangeSummary>> SplitRange(std::string_view bucket, std::string_view lo, std::string_view hi,
                                               std::size_t parts) override;
  Result<std::vector<VersionRef>> ListRange(std::string_view bucket, std::string_view lo, std::string_view hi,
                                            std::size_t limit) override;

  // ---- Space ----
  // Every version of each bucket deleted before `deletedBeforeMs` (by its deletion
  // stamp) goes for good, a batch per transaction, with its blob file. Each node
  // applies the same rule to the replicated deletion, so no records are sent; each
  // keeps its own, so a lagging peer's offer is refused. Returns how many went.
  Result<std::int64_t> PurgeDeletedBuckets(std::int64_t deletedBeforeMs);
  // Purges, in live buckets, what their retention rule does not keep at `nowMs`
  // (PurgeVersion for each: records are made and offered to peers): a bucket's own rule
  // (SetBucketMeta), else `nodeRule`. Heads are never touched, so neither the current
  // version nor a conflict's sides go. Returns how many went.
  Result<std::int64_t> ApplyRetention(const RetentionRule& nodeRule, std::int64_t nowMs);

  // ---- Devices ----
  Result<Device> CreateDevice(Device device) override;
  Result<Device> GetDevice(std::string_view id) override;
  Result<std::vector<Device>> ListDevices() override;
  Result<Device> UpdateDevice(std::string_view id, const DevicePatch& patch) override;
  Status UpsertMeshDevice(std::string_view remoteNodeID, std::string_view name, std::int64_t deviceType) override;
  Status SetDeviceOnline(std::string_view remoteNodeID, bool online) override;
  Status ClearDeviceLiveness() override;

 private:
  // The store's own files reach these directly; its tests and benchmarks through
  // Internals (internal.hpp).
  friend class Internals;

  Store() = default;

  // Checks index.db's schema version (refusing a newer one with ErrSchemaTooNew),
  // creates what is missing, runs the migrations and records the version, in one
  // write transaction.
  static Status migrate(Store& s);
  Status withWriteTx(const std::function<Status(Tx&)>& fn);
  Status persistStampTx(Tx& tx, const hlc::Stamp& stamp);
  // Fails when a peer's stamp is further ahead of physical time than hlc::maxFutureSkewMs,
  // before the clock has seen it.
  Status refuseFarFuture(const hlc::Stamp& stamp, std::string_view text);
  // The wall time shown for a local write (LastModified, the UI's dates): the stamp's,
  // but never later than physical time. The stamp alone orders versions; it runs ahead
  // of physical time after a peer with a clock ahead (within maxFutureSkewMs) wrote, and
  // this node's users should not see their own writes dated in the future.
  std::int64_t shownWall(const hlc::Stamp& stamp);
  std::string metaGet(std::string_view key);
  Result<BlobInfo> writeBlob(std::string_view versionID, const Reader& reader);
  // Separate file per version; FICLONE reflink where the file system has it, else
  // copy_file_range, else read/write.
  Status copyBlob(std::string_view srcVersionID, std::string_view dstVersionID);
  Result<BlobFile> openBlob(std::string_view versionID);
  void removeBlob(std::string_view versionID);
  std::filesystem::path blobPath(std::string_view versionID) const;
  std::filesystem::path previewPath(std::string_view versionID, int size) const;
  hlc::Clock& clock() { return *clock_; }
  // Runs fn with a pooled read connection.
  Status withConn(const std::function<Status(sqlite::Conn&)>& fn);

  void fireLocalVersion(const Version& v);
  void fireLocalBucket(const BucketRecord& r);
  // Logs and reports (a "rename" change) the live buckets that share the name of
  // bucketID and are therefore shown under another name.
  void reportSharedName(std::string_view bucketID);
  // Makes a deleted bucket live again, created at stamp by this node (a stamp after
  // its deletion, which every node therefore applies); the record to announce, or
  // nothing when the bucket is live or unknown.
  // Only when its deletion is stamped before `after` (a version's stamp).
  Result<std::optional<BucketRecord>> reviveBucketTx(Tx& tx, std::string_view bucketID, const hlc::Stamp& stamp,
                                                     std::string_view after);
  void fireLocalPurge(const PurgeRecord& r);
  Status deleteBucket(std::string_view bucketID, bool requireEmpty);
  // After a purge's commit: the version's blob and preview files go. Passes the
  // "purge unlink" fault point first; a failure there (or a crash) leaves an orphan
  // blob that the next open removes.
  void unlinkPurged(const Version& v);
  void fireChange(const ChangeEvent& e);

  Result<std::string> currentVersionID(std::string_view bucket, std::string_view key);
  Status requireLiveBucket(std::string_view bucket);
  Result<Version> commitNewVersion(Version v, const WriteCondition& condition = {});
  // A new local stamp (under the write lock, so stamps rise in commit order) that also
  // sorts after every stamp text given (the predecessors of the version it stamps).
  hlc::Stamp stampAboveTx(const std::vector<std::string>& predecessorHLCs);
  Result<std::string> blobVersionForHash(std::string_view contentHash);
  // The shared part of the two remote applies: checks, presence, then `stage` puts the
  // content into a temp file (or leaves it empty for delete markers and an id that
  // already holds it), then the transaction. onPresent runs when the version exists.
  // stagedSynced: false when the staged file is a received one not yet durable.
  Status applyRemote(const Version& v, const std::function<void()>& onPresent,
                     const std::function<Status(TempFile&)>& stage, bool stagedSynced = true);
  // The steps of applyRemote, shared with the batch: checks, presence and staging
  // outside the write lock; the checks again and the rows inside a write transaction;
  // after it, the cleanup of a failure or the change events of a success.
  Status stageRemote(RemoteStage& r, const std::function<void()>& onPresent,
                     const std::function<Status(TempFile&)>& stage);
  // Applies a staged version in the transaction; the content it placed goes into
  // `placed`, for the transaction to sync before it commits.
  Status applyStagedTx(Tx& tx, RemoteStage& r, Placed& placed);
  Status finishRemote(RemoteStage& r, Status applied);
  // The staging of one batch item: as ApplyRemoteVersionFromFile with a file, else as
  // ApplyRemoteVersion without content.
  Status stageBatchItem(const RemoteVersion& item, RemoteStage& r);
  Status stageByHash(const Version& v, TempFile& staged);
  static Status verifyRemoteContent(const Version& v, const BlobInfo& info);
  static void logRefused(const Version& v, const Error& err);
  // Removes the blob files no version row names, which a crash leaves between a blob's
  // rename into place and the commit of its row. Only files last written before
  // `before` are touched, never one a writer could still be committing. Returns how
  // many went.
  Result<int> removeOrphanBlobs(std::filesystem::file_time_type before);

  // Version digests (version_digest.cpp). The count of changes of a bucket's version
  // rows (0 before the first).
  Result<std::int64_t> versionChanges(std::string_view bucket);
  // The digests read from every id of the bucket; fails with ErrClosed once Close began.
  Result<std::vector<ShardDigest>> scanVersionDigest(std::string_view bucket);
  // Computes the digest of every bucket that holds versions, until done or Close.
  void warmVersionDigests();
  void stopDigestWarmer();
  struct CachedDigest {
    std::int64_t changes = 0;
    std::vector<ShardDigest> shards;
  };
  std::mutex digestMu_;
  std::map<std::string, CachedDigest, std::less<>> digests_;  // guarded by digestMu_
  // One scan at a time: a caller arriving during a scan of its bucket (the warmer's at
  // start) waits for it and takes its result instead of scanning again.
  std::mutex digestScanMu_;
  std::atomic<bool> closing_{false};
  std::thread digestWarmer_;

  // Written under both writeMu_ and idMu_: write transactions read it under writeMu_,
  // everyone else under idMu_.
  std::string nodeID_;
  mutable std::mutex idMu_;
  std::filesystem::path dataDir_, objects_, tmp_, previews_;
  std::shared_ptr<Env> env_;
  std::unique_ptr<hlc::Clock> clock_;
  verid::Generator ids_;
  std::unique_ptr<MultipartUploads> uploads_;
  std::unique_ptr<Pool> pool_;
  std::mutex writeMu_;
  std::unique_ptr<GroupCommit> writes_;  // runs withWriteTx's transactions under writeMu_

  mutable std::mutex hookMu_;
  std::shared_ptr<const VersionHook> versionHook_;    // guarded by hookMu_
  std::shared_ptr<const BucketHook> bucketHook_;      // guarded by hookMu_
  std::shared_ptr<const ChangeObserver> onChange_;    // guarded by hookMu_
  std::shared_ptr<const PurgeHook> purgeHook_;        // guarded by hookMu_
};

}  // namespace kivo::store

// The replication role of the store: what the replicator reads and applies to keep the
// node in step with its peers, and the hooks through which local changes reach it.
//
// Implemented by Store; thread-safety and errors as there. Hooks run on the writing
// thread after the commit, with no store lock held; they may call back into the store.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "store/types.hpp"

namespace kivo::store {

// One version of a batch applied together (Replica::ApplyRemoteVersions).
struct RemoteVersion {
  Version version;
  // Content the caller received (in TmpDir(); not necessarily synced: the store makes it
  // durable before the commit), with `info` computed while it was written; empty for a
  // delete marker or content this store already holds.
  std::filesystem::path file;
  BlobInfo info;
};

class Replica {
 public:
  // ---- Hooks: install once; safe to install while requests run; null removes ----
  // Every version committed by this node (not those applied from peers).
  virtual void SetVersionHook(VersionHook fn) = 0;
  // Every bucket change made on this node.
  virtual void SetBucketHook(BucketHook fn) = 0;
  // Every purge record made on this node (PurgeVersion, retention), not those applied
  // from peers.
  virtual void SetPurgeHook(PurgeHook fn) = 0;

  // <DataDir>/tmp, emptied at every open: content received from a peer is written here
  // so that ApplyRemoteVersionFromFile renames it on one file system.
  virtual const std::filesystem::path& TmpDir() const = 0;

  // ---- Buckets ----
  virtual Result<std::vector<BucketRecord>> ListBucketRecords() = 0;
  // Merges a peer's record; true when anything changed (then relay it).
  virtual Result<bool> ApplyRemoteBucket(const BucketRecord& record) = 0;

  // ---- Versions and content ----
  virtual Result<Version> GetVersion(std::string_view bucket, std::string_view key, std::string_view versionID) = 0;
  virtual Result<bool> HasVersion(std::string_view bucket, std::string_view key, std::string_view versionID) = 0;
  virtual bool HasContentHash(std::string_view contentHash) = 0;
  // Any local blob with this content; ErrFileNotExist when none.
  virtual Result<BlobFile> OpenByContentHash(std::string_view contentHash) = 0;
  // Verifies and stores a peer's version. `blob` is the content reader, or null for
  // a delete marker or content already held (found by hash). Idempotent. Content is
  // checked (SHA-256, size, ETag) before it is renamed into place; a version id that
  // another object already uses is refused, so a peer can never replace or delete
  // another version's blob.
  virtual Status ApplyRemoteVersion(const Version& v, const Reader* blob) = 0;
  // ApplyRemoteVersion for content the caller already received into `path` (in
  // TmpDir(); synced here) with `info` computed while writing it: the store checks info
  // against the version and takes the file over, renaming it into place, so a large
  // content is not read again. The file is gone after every call, whatever the result.
  virtual Status ApplyRemoteVersionFromFile(const Version& v, const std::filesystem::path& path,
                                            const BlobInfo& info) = 0;
  // Applies many versions in one write transaction, with the checks and rules of the
  // two applies above for each. Every content is renamed into place and synced before
  // the commit that makes its row visible, the batch's together (Env::SyncMany). One version's failure undoes only its own
  // part; a failed commit fails them all and leaves nothing of them. Returns one status
  // per version, in order; every file is gone after the call, whatever the result.
  // Change events fire after the commit.
  virtual std::vector<Status> ApplyRemoteVersions(std::span<const RemoteVersion> batch) = 0;

  // ---- Purge records ----
  // Whether a record removed this version id (then ApplyRemoteVersion refuses it with
  // ErrPurged and MissingVersions leaves it out).
  virtual Result<bool> IsPurged(std::string_view versionID) = 0;
  // The record of a purged version id; ErrNotFound when none.
  virtual Result<PurgeRecord> GetPurge(std::string_view versionID) = 0;
  // Merges a peer's record: the version goes (when held, under the same bucket and key)
  // and the record is kept. True when the record was new (then relay it); a record
  // naming an id that another object holds is refused.
  virtual Result<bool> ApplyRemotePurge(const PurgeRecord& record) = 0;
  virtual Result<PurgeDigest> PurgeDigestOf(std::string_view bucket) = 0;
  // A bucket's records in version id order, at most `limit` after `afterVersionID`.
  virtual Result<std::vector<PurgeRecord>> ListPurgesPage(std::string_view bucket, std::string_view afterVersionID,
                                                          std::size_t limit) = 0;

  // ---- Comparing stores ----
  virtual Result<std::vector<ShardDigest>> VersionDigest(std::string_view bucket) = 0;
  virtual Result<std::vector<VersionRef>> ListVersionIDs(std::string_view bucket, std::string_view shard) = 0;
  // ListVersionIDs one page at a time: at most `limit` refs with ids after
  // `afterVersionID` (empty: from the start), so a large shard is never held whole.
  virtual Result<std::vector<VersionRef>> ListVersionIDsPage(std::string_view bucket, std::string_view shard,
                                                             std::string_view afterVersionID,
                                                             std::size_t limit) = 0;
  // The refs of `bucket` that HasVersion would answer false for and no purge record
  // removed, in order, in one read.
  virtual Result<std::vector<VersionRef>> MissingVersions(std::string_view bucket,
                                                          const std::vector<VersionRef>& refs) = 0;
  // The count and fingerprint of the bucket's ids in [lo, hi) (hi empty: no upper end).
  virtual Result<RangeSummary> SummarizeRange(std::string_view bucket, std::string_view lo,
                                              std::string_view hi) = 0;
  // [lo, hi) cut into at most `parts` runs of about equal count, each summarized, in
  // order; together they cover [lo, hi) exactly. An empty range gives one empty run.
  virtual Result<std::vector<RangeSummary>> SplitRange(std::string_view bucket, std::string_view lo,
                                                       std::string_view hi, std::size_t parts) = 0;
  // At most `limit` refs of the bucket with ids in [lo, hi), in id order.
  virtual Result<std::vector<VersionRef>> ListRange(std::string_view bucket, std::string_view lo,
                                                    std::string_view hi, std::size_t limit) = 0;

 protected:
  // A role is borrowed, never owned or deleted through.
  ~Replica() = default;
};

}  // namespace kivo::store

// The objects role of the store: versioned objects, their listings and search, and
// the blob and preview files behind them. The S3 API and the management API hold it.
//
// Every operation takes the bucket ID (never the display name); callers map names with
// Buckets::BucketIDByName. Implemented by Store; thread-safety and errors as there.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/types.hpp"

namespace kivo::store {

class Objects {
 public:
  // ---- Writes ----
  // Streams `reader` into a new blob file (SHA-256 and MD5 computed in the same
  // pass, fsync, rename into place), then adds the version superseding the current
  // one. Nothing is left behind on failure. Result has IsCurrent set. `meta` is stored
  // with the version (ErrMetaTooLarge beyond MaxUserMetaBytes, checked first). A
  // `condition` is tested against the current version when the new one commits.
  virtual Result<Version> PutVersion(std::string_view bucket, std::string_view key, std::string_view contentType,
                                     const Reader& reader, const UserMeta& meta = {},
                                     const WriteCondition& condition = {}) = 0;
  // PutVersion under a version id the caller made beforehand (Store::NewVersionID): a caller
  // that records the id before the write can tell after a crash whether the version was
  // committed (HasVersion) or not (multipart completion does).
  virtual Result<Version> PutVersionWithID(std::string_view versionID, std::string_view bucket,
                                           std::string_view key, std::string_view contentType, const Reader& reader,
                                           const UserMeta& meta = {}, const WriteCondition& condition = {}) = 0;
  // Like PutVersion for content already written to a file by the caller (multipart
  // completion): `path` must lie on the data directory's file system (the store's tmp
  // directory is best); `info` holds its size, SHA-256 and MD5 as computed while writing
  // it. The store takes the file over: it is fsynced and renamed into place as the blob,
  // and on every failure it is deleted. The size is checked against the file; a mismatch
  // fails with ErrIntegrity.
  virtual Result<Version> PutVersionFromFile(std::string_view bucket, std::string_view key,
                                             std::string_view contentType, const std::filesystem::path& path,
                                             const BlobInfo& info, const UserMeta& meta = {}) = 0;
  // A new version of dstKey in dstBucket whose content is a copy of `src` (a version
  // as read by GetCurrent/GetVersion; not a delete marker), in a separate file made by
  // a kernel copy. For S3 CopyObject. contentType empty → src's; meta absent → src's
  // (src.Meta), else the given metadata.
  virtual Result<Version> CopyVersion(const Version& src, std::string_view dstBucket, std::string_view dstKey,
                                      std::string_view contentType,
                                      const std::optional<UserMeta>& meta = std::nullopt,
                                      const WriteCondition& condition = {}) = 0;
  virtual Result<Version> DeleteObject(std::string_view bucket, std::string_view key) = 0;
  virtual Result<Version> Resolve(std::string_view bucket, std::string_view key,
                                  std::string_view winnerVersionID) = 0;
  // Removes one version (or delete marker) of a live bucket for good and returns it as
  // it was. The object's heads, current version and conflict flag are derived again
  // from what is left (the next newest becomes current; removing one head of a conflict
  // may settle it). A purge record is kept and offered to peers (Replica's purge hook),
  // so no node stores the version again; its blob file is unlinked after the commit (a
  // crash before the unlink leaves an orphan that the next open removes).
  // ErrNoSuchVersion when bucket/key has no such version.
  virtual Result<Version> PurgeVersion(std::string_view bucket, std::string_view key,
                                       std::string_view versionID) = 0;

  // ---- Reads ----
  virtual Result<Version> GetCurrent(std::string_view bucket, std::string_view key) = 0;
  virtual Result<Version> GetVersion(std::string_view bucket, std::string_view key, std::string_view versionID) = 0;
  virtual Result<bool> HasVersion(std::string_view bucket, std::string_view key, std::string_view versionID) = 0;
  virtual Result<std::vector<Version>> ListVersions(std::string_view bucket, std::string_view key) = 0;
  // One page of ListVersions: at most `limit` versions, newest stamp first, beginning
  // after the version `after` (empty: with the newest). Walks the key's stamp index, so
  // a page costs what it returns, however long the history. ErrNoSuchKey when the key
  // has no versions; ErrNoSuchVersion when `after` is not one of them.
  virtual Result<std::vector<Version>> ListVersionsPage(std::string_view bucket, std::string_view key,
                                                        std::string_view after, std::size_t limit) = 0;
  // The versions of every key of bucket `bucketID` (delete markers included), keys in
  // byte order and each key's versions newest stamp first, IsCurrent set: at most
  // `limit`, starting at key `from` (inclusive or not) or, when `afterVersionID` is set,
  // with the versions of key `from` older than that one, then the keys after it. `before`
  // bounds the keys from above (exclusive). A page costs what it returns.
  virtual Result<std::vector<Version>> ListVersionsFrom(std::string_view bucketID, std::string_view from,
                                                        bool inclusive, std::string_view afterVersionID,
                                                        const std::optional<std::string>& before,
                                                        std::size_t limit) = 0;
  // Conflicted objects of live buckets (objects of deleted buckets are left out).
  virtual Result<std::vector<Conflict>> ListConflicts() = 0;

  // ---- Listing and search ----
  virtual Result<std::vector<ObjectInfo>> ListObjects(std::string_view bucket, std::string_view prefix,
                                                      int maxKeys) = 0;
  virtual Result<std::vector<SearchResult>> SearchObjects(std::string_view query, int maxKeys) = 0;
  // The current objects (no delete markers) of a bucket, by id, in byte order of their
  // keys: from `from` (included when `inclusive`) up to, not including, `before`
  // (nullopt: to the end), at most `limit`. Walks the key index, so a page costs what
  // it returns whatever the bucket's size; for paged S3 listings.
  virtual Result<std::vector<ObjectInfo>> ListObjectsFrom(std::string_view bucketID, std::string_view from,
                                                          bool inclusive, const std::optional<std::string>& before,
                                                          std::size_t limit) = 0;

  // ---- Space ----
  // The content bytes a purge could free: versions that are not their object's current
  // one (history, versions under a delete marker, the other heads of a conflict) and
  // every version of a deleted bucket.
  virtual Result<std::int64_t> ReclaimableBytes() = 0;
  // The size of the index database's files (with its write-ahead log).
  virtual std::int64_t IndexFileBytes() = 0;

  // ---- Blob and preview files ----
  // Opens the blob of a (non-delete-marker) version for reading.
  virtual Result<BlobFile> Open(const Version& v) = 0;
  virtual Result<BlobFile> OpenCachedPreview(std::string_view versionID, int size) = 0;
  virtual Status SaveCachedPreview(std::string_view versionID, int size, const Reader& reader) = 0;

 protected:
  // A role is borrowed, never owned or deleted through.
  ~Objects() = default;
};

}  // namespace kivo::store

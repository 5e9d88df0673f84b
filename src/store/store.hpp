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
// Thread-safety: a Store may be called from any number of threads at once. All write
// transactions of the process are serialised by one write mutex; reads use a pool of
// at most 4 SQLite connections in WAL mode and never wait for the writer. Blob files
// are written and hashed before the write mutex is taken. Hooks and the change
// observer run on the calling thread after the commit, with no store lock held; they
// may call back into the store. After Close every operation fails with ErrClosed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "hlc/hlc.hpp"
#include "store/env.hpp"
#include "verid/verid.hpp"

namespace kivo::store {

// ---- Error kinds (compared by identity, also through wrapping) ----
inline const ErrorKind ErrIntegrity{"store: blob integrity check failed"};
inline const ErrorKind ErrNoSuchBucket{"no such bucket"};
inline const ErrorKind ErrNoSuchKey{"no such key"};
inline const ErrorKind ErrNoSuchVersion{"no such version"};
inline const ErrorKind ErrBucketExists{"bucket already exists"};
inline const ErrorKind ErrBucketNameTaken{"bucket name already in use"};
inline const ErrorKind ErrNameExists{"name already exists"};
inline const ErrorKind ErrNotFound{"not found"};
// Every call after Close (and calls still waiting for a connection when Close runs).
inline const ErrorKind ErrClosed{"store: database is closed"};
// OpenByContentHash when no local version holds the content.
inline const ErrorKind ErrFileNotExist{"file does not exist"};

// User metadata of a version (the x-amz-meta-* headers of S3): lower-cased names without
// the prefix, mapped to their values. Kept in its own table (version_meta), beside the
// versions row, written in the same transaction.
using UserMeta = std::map<std::string, std::string>;
// The most user metadata one version may carry, names and values together, in bytes.
inline constexpr std::size_t MaxUserMetaBytes = 2048;
inline const ErrorKind ErrMetaTooLarge{"store: user metadata too large"};
// Standard response headers an S3 client sets on upload (Cache-Control and the like)
// travel in the same map as user metadata, under their lower-case name after this
// character. No header name can hold it, so no user metadata name can clash.
inline constexpr char StoredHeaderPrefix = ':';

// The size that counts against MaxUserMetaBytes: user metadata only, not the stored
// headers.
std::size_t userMetaSize(const UserMeta& meta);

// A streaming source: fills up to n bytes of buf and returns how many it wrote;
// 0 means the end of the data. An error aborts the operation that reads it.
using Reader = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

// A Reader over a byte string (tests, small bodies).
Reader readerFromString(std::string data);

// A read-only open blob or preview file. Movable, closes itself. Reads in chunks
// and seeks for ranges. Not safe for concurrent use of one object.
class BlobFile {
 public:
  BlobFile() = default;
  BlobFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  BlobFile(BlobFile&& o) noexcept;
  BlobFile& operator=(BlobFile&& o) noexcept;
  BlobFile(const BlobFile&) = delete;
  BlobFile& operator=(const BlobFile&) = delete;
  ~BlobFile();

  bool isOpen() const { return fd_ >= 0; }
  // Size of the file when it was opened.
  std::uint64_t size() const { return size_; }
  // Reads from the current position; 0 at the end.
  Result<std::size_t> read(char* buf, std::size_t n);
  // Moves the current position (for range reads).
  Status seek(std::uint64_t offset);
  // Reads at an absolute offset without moving the position.
  Result<std::size_t> readAt(std::uint64_t offset, char* buf, std::size_t n);
  // The whole rest of the file (tests, small files).
  Result<std::string> readAll();
  // A Reader that reads this file from its current position; the file must outlive it.
  Reader reader();
  // The descriptor, for zero-copy sends; stays owned by this object.
  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// ---- Records ----

struct Options {
  std::string DataDir;
  std::string NodeID;
  // The disk as the store sees it; empty: the real one.
  std::shared_ptr<Env> env = nullptr;
};

// A committed object or bucket change, for the change observer.
struct ChangeEvent {
  std::string Kind;    // "object" or "bucket"
  std::string Bucket;  // bucket id
  std::string Key;     // empty for bucket events
  bool Deleted = false;
};

// The full replicated state of one bucket (one buckets row).
struct BucketRecord {
  std::string BucketID;
  std::string Name;
  std::string CreatedHLC;
  std::string AuthorNode;
  bool Deleted = false;
  std::string DeletedHLC;
  std::int64_t CreatedWall = 0;
  std::string Icon;
  std::string Label;
  std::string MetaHLC;

  // DeletedHLC when deleted with a non-empty DeletedHLC, else CreatedHLC.
  const std::string& stateHLC() const;
  bool operator==(const BucketRecord&) const = default;
};

// A live bucket as listed.
struct Bucket {
  std::string BucketID;
  std::string Name;
  std::int64_t CreatedWall = 0;
  std::string CreatedHLC;
  std::string Icon;
  std::string Label;
};

struct DefaultBucket {
  const char* ID;
  const char* Name;
  const char* Label;
  const char* Icon;
};
// photos, videos, music, images, documents, other (in this order).
extern const std::vector<DefaultBucket> DefaultBuckets;

// One immutable object version; a delete marker when Deleted is set.
struct Version {
  std::string Bucket;
  std::string Key;
  std::string VersionID;
  std::string HLC;
  std::string AuthorNode;
  std::string ContentHash;  // lowercase hex SHA-256; empty for delete markers
  std::int64_t Size = 0;
  std::string ContentType;
  std::string ETag;  // lowercase hex MD5, unquoted; empty for delete markers
  bool Deleted = false;
  std::vector<std::string> Predecessor;
  std::int64_t CreatedWall = 0;
  bool IsCurrent = false;  // not stored
  // Not in the versions row (version_meta); read by GetVersion and GetCurrent.
  UserMeta Meta;
};

// A conflicted object with its heads, newest stamp first.
struct Conflict {
  std::string Bucket;
  std::string Key;
  std::vector<Version> Siblings;
};

// One listed object (its current version).
struct ObjectInfo {
  std::string Key;
  std::int64_t Size = 0;
  std::string ETag;
  std::string ContentType;
  std::int64_t LastModified = 0;  // ms since the Unix epoch
  std::string VersionID;
};

struct SearchResult {
  std::string BucketID;
  std::string BucketName;
  std::string Key;
  std::int64_t Size = 0;
  std::string ETag;
  std::string ContentType;
  std::int64_t LastModified = 0;
  std::string VersionID;
};

struct Device {
  std::string ID;
  std::string Name;
  std::string Status;  // "online" | "offline"
  std::int64_t DeviceType = 0;
  std::string RemoteNodeID;
  std::string CreatedAt;  // RFC 3339 seconds, UTC
  std::string UpdatedAt;
  bool operator==(const Device&) const = default;
};

struct DevicePatch {
  std::optional<std::string> Name;
  std::optional<std::int64_t> DeviceType;
};

struct ShardDigest {
  std::string Shard;
  std::string Digest;  // lowercase hex SHA-256 over the shard's ids, ascending
  std::int64_t Count = 0;
};

struct VersionRef {
  std::string Key;
  std::string VersionID;
};

// Result of writing a blob file.
struct BlobInfo {
  std::string ContentHash;  // 64 lowercase hex
  std::string ETag;         // 32 lowercase hex
  std::int64_t Size = 0;
};

using VersionHook = std::function<void(const Version&)>;
using BucketHook = std::function<void(const BucketRecord&)>;
using ChangeObserver = std::function<void(const ChangeEvent&)>;

namespace sqlite {
class Conn;
}
struct TempFile;
class Pool;

// The write transaction handed to withWriteTx callbacks.
class Tx {
 public:
  explicit Tx(sqlite::Conn& c) : conn(c) {}
  sqlite::Conn& conn;
};

class Store {
 public:
  // Creates the directories, opens index.db (WAL, synchronous NORMAL, busy timeout
  // 5 s, foreign keys on, on every pooled connection), applies the schema, restores
  // the clock, empties tmp/ and removes orphan blobs (removeOrphanBlobs). Errors: "store: NodeID required", "store: mkdir ...",
  // "store: open db: ...", "store: apply schema: ...".
  static Result<std::shared_ptr<Store>> Open(const Options& opts);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database: waits for statements in flight, then releases every
  // connection. Later calls fail with ErrClosed. Idempotent.
  Status Close();
  bool closed() const;

  const std::string& NodeID() const { return nodeID_; }
  const std::filesystem::path& DataDir() const { return dataDir_; }
  // <DataDir>/tmp: emptied at every open. Callers that hand a finished file over
  // (PutVersionFromFile) should write it here so the rename stays on one file system
  // and crash leftovers are cleared.
  const std::filesystem::path& TmpDir() const { return tmp_; }
  // The store's disk environment: files kept beside the store's own (multipart
  // uploads) are made durable through it, so they share its fault injection.
  Env& env() const { return *env_; }

  // ---- Hooks: install once; safe to install while requests run ----
  void SetVersionHook(VersionHook fn);
  void SetBucketHook(BucketHook fn);
  void SetChangeObserver(ChangeObserver fn);

  // ---- Blob and preview files ----
  // Opens the blob of a (non-delete-marker) version for reading.
  Result<BlobFile> Open(const Version& v);
  Result<BlobFile> OpenCachedPreview(std::string_view versionID, int size);
  Status SaveCachedPreview(std::string_view versionID, int size, const Reader& reader);

  // ---- Buckets ----
  Result<bool> bucketLiveByID(std::string_view bucketID);
  std::optional<std::string> BucketIDByName(std::string_view name);
  std::optional<std::string> BucketNameByID(std::string_view bucketID);
  Status CreateBucket(std::string_view id, std::string_view name);
  Status SeedDefaultBuckets();
  Status DeleteBucket(std::string_view bucketID);
  Status SetBucketMeta(std::string_view bucketID, std::string_view name, std::string_view label,
                       std::string_view icon);
  Result<std::vector<Bucket>> ListBuckets();
  Result<std::vector<BucketRecord>> ListBucketRecords();
  // Merges a peer's record; true when anything changed (then relay it).
  Result<bool> ApplyRemoteBucket(const BucketRecord& record);

  // ---- Versions ----
  // Streams `reader` into a new blob file (SHA-256 and MD5 computed in the same
  // pass, fsync, rename into place), then adds the version superseding the current
  // one. Nothing is left behind on failure. Result has IsCurrent set. `meta` is stored
  // with the version (ErrMetaTooLarge beyond MaxUserMetaBytes, checked first).
  Result<Version> PutVersion(std::string_view bucket, std::string_view key, std::string_view contentType,
                             const Reader& reader, const UserMeta& meta = {});
  // A new version id from this store's generator: ids of one store increase strictly.
  std::string NewVersionID() { return ids_.New(); }
  // PutVersion under a version id the caller made beforehand with NewVersionID(): a caller
  // that records the id before the write can tell after a crash whether the version was
  // committed (HasVersion) or not (multipart completion does).
  Result<Version> PutVersionWithID(std::string_view versionID, std::string_view bucket, std::string_view key,
                                   std::string_view contentType, const Reader& reader, const UserMeta& meta = {});
  // Like PutVersion for content already written to a file by the caller (multipart
  // completion): `path` must lie on the data directory's file system (TmpDir() is
  // best); `info` holds its size, SHA-256 and MD5 as computed while writing it. The
  // store takes the file over: it is fsynced and renamed into place as the blob, and
  // on every failure it is deleted. The size is checked against the file; a mismatch
  // fails with ErrIntegrity.
  Result<Version> PutVersionFromFile(std::string_view bucket, std::string_view key, std::string_view contentType,
                                     const std::filesystem::path& path, const BlobInfo& info,
                                     const UserMeta& meta = {});
  // A new version of dstKey in dstBucket whose content is a copy of `src` (a version
  // as read by GetCurrent/GetVersion; not a delete marker), made with copyBlob (kernel
  // copy, separate file). For S3 CopyObject. contentType empty → src's; meta absent →
  // src's (src.Meta), else the given metadata.
  Result<Version> CopyVersion(const Version& src, std::string_view dstBucket, std::string_view dstKey,
                              std::string_view contentType, const std::optional<UserMeta>& meta = std::nullopt);
  Result<Version> DeleteObject(std::string_view bucket, std::string_view key);
  Result<Version> GetCurrent(std::string_view bucket, std::string_view key);
  Result<Version> GetVersion(std::string_view bucket, std::string_view key, std::string_view versionID);
  Result<std::vector<Version>> ListVersions(std::string_view bucket, std::string_view key);
  // One page of ListVersions: at most `limit` versions, newest stamp first, beginning
  // after the version `after` (empty: with the newest). Walks the key's stamp index, so
  // a page costs what it returns, however long the history. ErrNoSuchKey when the key
  // has no versions; ErrNoSuchVersion when `after` is not one of them.
  Result<std::vector<Version>> ListVersionsPage(std::string_view bucket, std::string_view key,
                                                std::string_view after, std::size_t limit);
  // The versions of every key of bucket `bucketID` (delete markers included), keys in
  // byte order and each key's versions newest stamp first, IsCurrent set: at most
  // `limit`, starting at key `from` (inclusive or not) or, when `afterVersionID` is set,
  // with the versions of key `from` older than that one, then the keys after it. `before`
  // bounds the keys from above (exclusive). A page costs what it returns.
  Result<std::vector<Version>> ListVersionsFrom(std::string_view bucketID, std::string_view from, bool inclusive,
                                                std::string_view afterVersionID,
                                                const std::optional<std::string>& before, std::size_t limit);
  // Conflicted objects of live buckets (objects of deleted buckets are left out).
  Result<std::vector<Conflict>> ListConflicts();
  Result<Version> Resolve(std::string_view bucket, std::string_view key, std::string_view winnerVersionID);

  // ---- Listing and search ----
  Result<std::vector<ObjectInfo>> ListObjects(std::string_view bucket, std::string_view prefix, int maxKeys);
  Result<std::vector<SearchResult>> SearchObjects(std::string_view query, int maxKeys);
  // The current objects (no delete markers) of a bucket, by id, in byte order of their
  // keys: from `from` (included when `inclusive`) up to, not including, `before`
  // (nullopt: to the end), at most `limit`. Walks the key index, so a page costs what
  // it returns whatever the bucket's size; for paged S3 listings.
  Result<std::vector<ObjectInfo>> ListObjectsFrom(std::string_view bucketID, std::string_view from, bool inclusive,
                                                  const std::optional<std::string>& before, std::size_t limit);

  // ---- Devices ----
  Result<Device> CreateDevice(Device device);
  Result<Device> GetDevice(std::string_view id);
  Result<std::vector<Device>> ListDevices();
  Result<Device> UpdateDevice(std::string_view id, const DevicePatch& patch);
  Status UpsertMeshDevice(std::string_view remoteNodeID, std::string_view name, std::int64_t deviceType);
  Status SetDeviceOnline(std::string_view remoteNodeID, bool online);
  Status ClearDeviceLiveness();

  // ---- Replication support ----
  Result<bool> HasVersion(std::string_view bucket, std::string_view key, std::string_view versionID);
  bool HasContentHash(std::string_view contentHash);
  Result<BlobFile> OpenByContentHash(std::string_view contentHash);
  // Verifies and stores a peer's version. `blob` is the content reader, or null for
  // a delete marker or content already held (found by hash). Idempotent. Content is
  // checked (SHA-256, size, ETag) before it is renamed into place; a version id that
  // another object already uses is refused, so a peer can never replace or delete
  // another version's blob.
  Status ApplyRemoteVersion(const Version& v, const Reader* blob);
  // ApplyRemoteVersion for content the caller already received into `path` (in
  // TmpDir(), synced) with `info` computed while writing it: the store checks info
  // against the version and takes the file over, renaming it into place, so a large
  // content is not read again. The file is gone after every call, whatever the result.
  Status ApplyRemoteVersionFromFile(const Version& v, const std::filesystem::path& path, const BlobInfo& info);
  Result<std::vector<ShardDigest>> VersionDigest(std::string_view bucket);
  Result<std::vector<VersionRef>> ListVersionIDs(std::string_view bucket, std::string_view shard);
  // ListVersionIDs one page at a time: at most `limit` refs with ids after
  // `afterVersionID` (empty: from the start), so a large shard is never held whole.
  Result<std::vector<VersionRef>> ListVersionIDsPage(std::string_view bucket, std::string_view shard,
                                                     std::string_view afterVersionID, std::size_t limit);
  // The refs of `bucket` that HasVersion would answer false for, in order, in one read.
  Result<std::vector<VersionRef>> MissingVersions(std::string_view bucket, const std::vector<VersionRef>& refs);

  // ---- Internal (used across the store's files and by tests) ----
  Status withWriteTx(const std::function<Status(Tx&)>& fn);
  Status persistStampTx(Tx& tx, const hlc::Stamp& stamp);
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

 private:
  Store() = default;

  void fireLocalVersion(const Version& v);
  void fireLocalBucket(const BucketRecord& r);
  void fireChange(const ChangeEvent& e);

  Result<std::string> currentVersionID(std::string_view bucket, std::string_view key);
  Status requireLiveBucket(std::string_view bucket);
  Result<Version> commitNewVersion(Version v, const hlc::Stamp& stamp);
  Result<std::string> blobVersionForHash(std::string_view contentHash);
  // The shared part of the two remote applies: checks, presence, then `stage` puts the
  // content into a temp file (or leaves it empty for delete markers and an id that
  // already holds it), then the transaction. onPresent runs when the version exists.
  Status applyRemote(const Version& v, const std::function<void()>& onPresent,
                     const std::function<Status(TempFile&)>& stage);
  Status stageByHash(const Version& v, TempFile& staged);
  static Status verifyRemoteContent(const Version& v, const BlobInfo& info);
  static void logRefused(const Version& v, const Error& err);
  // Removes the blob files no version row names, which a crash leaves between a blob's
  // rename into place and the commit of its row. Only files last written before
  // `before` are touched, never one a writer could still be committing. Returns how
  // many went.
  Result<int> removeOrphanBlobs(std::filesystem::file_time_type before);

  std::string nodeID_;
  std::filesystem::path dataDir_, objects_, tmp_, previews_;
  std::shared_ptr<Env> env_;
  std::unique_ptr<hlc::Clock> clock_;
  verid::Generator ids_;
  std::unique_ptr<Pool> pool_;
  std::mutex writeMu_;

  mutable std::mutex hookMu_;
  std::shared_ptr<const VersionHook> versionHook_;    // guarded by hookMu_
  std::shared_ptr<const BucketHook> bucketHook_;      // guarded by hookMu_
  std::shared_ptr<const ChangeObserver> onChange_;    // guarded by hookMu_
};

// ---- Helpers shared by the store's files (exposed for tests) ----

// Full Unicode simple lowercasing of UTF-8 text (Latin, Cyrillic, Greek, ...);
// invalid bytes are kept as they are.
std::string lowerUnicode(std::string_view text);
// The "icontains" SQL function's test: lower(hay) contains lower(needle).
bool icontains(std::string_view hay, std::string_view needle);
// Escapes \ % _ for LIKE ... ESCAPE '\'.
std::string escapeLike(std::string_view text);
// Current UTC time as RFC 3339 with seconds ("2006-01-02T15:04:05Z").
std::string nowRFC3339();
// compareHLC: stamp order when both parse, byte order otherwise.
int compareHLC(std::string_view a, std::string_view b);
// Heads (versions superseded by no other), in input order; the winner among them.
std::vector<Version> heads(const std::vector<Version>& versions);
const Version* winner(const std::vector<Version>& hs);
// Predecessor column text: "[]" or ["a","b"]; decoding is lenient.
std::string encodePredecessor(const std::vector<std::string>& ids);
std::vector<std::string> decodePredecessor(std::string_view text);

}  // namespace kivo::store

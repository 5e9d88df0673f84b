// The store's vocabulary: error kinds, records, streaming readers and open blob files,
// shared by the Store and the role interfaces its users hold (objects.hpp, buckets.hpp,
// replica.hpp, devices.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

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
// index.db was written by a newer kivo-node (a schema this one cannot read or keep).
inline const ErrorKind ErrSchemaTooNew{"store: index database schema is newer than this kivo-node"};
// OpenByContentHash when no local version holds the content.
inline const ErrorKind ErrFileNotExist{"file does not exist"};
// A version id that a purge record removed for good: it is never stored again.
inline const ErrorKind ErrPurged{"version was permanently deleted"};
// DeleteBucketIfEmpty on a bucket that still holds a version or delete marker.
inline const ErrorKind ErrBucketNotEmpty{"bucket is not empty"};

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

// A committed object or bucket change, for the change observer.
struct ChangeEvent {
  std::string Kind;    // "object" or "bucket"
  std::string Bucket;  // bucket id
  std::string Key;     // empty for bucket events
  bool Deleted = false;
  // What happened, when more than a put or a delete: "restore" (a deleted bucket is
  // live again because a version was written into it elsewhere), "rename" (the bucket
  // shares its name with an earlier one and is shown under another, see BucketIDByName).
  std::string Action{};
};

// The full replicated state of one bucket (one buckets row).
// A bucket's own retention rule, set by the user and carried with the bucket record
// under its meta stamp; unset members keep everything on that count. A bucket without
// one follows the node's default rule.
// The largest count a retention rule may name (days or versions): beyond it, keep all.
inline constexpr std::int64_t kMaxRetention = 1'000'000;

struct BucketRetention {
  std::optional<std::int64_t> NoncurrentDays;
  std::optional<std::int64_t> MaxNoncurrent;
  bool empty() const { return !NoncurrentDays && !MaxNoncurrent; }
  bool operator==(const BucketRetention&) const = default;
};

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
  BucketRetention Retention = {};  // changes with MetaHLC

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
  BucketRetention Retention = {};
};

// What one bucket holds, from the counters the store keeps with every write.
struct BucketUsage {
  std::string BucketID;
  bool Deleted = false;            // the bucket is deleted; its versions wait for their purge
  std::int64_t Objects = 0;        // keys whose current version has content
  std::int64_t ObjectBytes = 0;    // their current versions' sizes
  std::int64_t Versions = 0;       // content versions: current ones, history, conflict sides
  std::int64_t VersionBytes = 0;   // their sizes: the content the bucket keeps on disk
  std::int64_t DeleteMarkers = 0;
  bool operator==(const BucketUsage&) const = default;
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

// A test of a key's current version that a write must pass (conditional requests: create
// only, replace only that version). It runs inside the write's transaction, so no other
// write of the key comes between the test and the commit. Called with the current
// version, or nullptr when the key has none or its current version is a delete marker,
// and with the version about to be committed (its content hash and size are final, so a
// digest the client promised can be held against the one the store computed);
// an error fails the write with that error and nothing is stored.
using WriteCondition = std::function<Status(const Version* current, const Version& incoming)>;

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

// A permanent delete of one version (or delete marker), kept by every node so that
// no peer's copy of the version is ever stored again. Predecessor is the removed
// version's own list: a later version naming it still supersedes what it superseded,
// so every node derives the same heads whatever order versions and records arrive in.
struct PurgeRecord {
  std::string Bucket;  // bucket id
  std::string Key;
  std::string VersionID;
  std::string HLC;         // stamp of the purge
  std::string AuthorNode;  // node that made it
  std::vector<std::string> Predecessor;
  bool operator==(const PurgeRecord&) const = default;
};

// Which versions a node keeps: unset members keep everything (the default). Every node
// applies the same rule to the same versions, so they agree without coordination.
struct RetentionRule {
  // Non-current versions that stopped being current more than this many days ago go.
  std::optional<std::int64_t> NoncurrentDays;
  // At most this many non-current versions per object are kept (the newest).
  std::optional<std::int64_t> MaxNoncurrent;
  // A delete marker that is the last thing left of its object goes.
  bool ExpiredMarkers = false;
};

// The purge records of one bucket in a word: SHA-256 over their version ids, ascending.
struct PurgeDigest {
  std::string Digest;  // lowercase hex; empty when Count is 0
  std::int64_t Count = 0;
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

// A run of a bucket's version ids in text order, Lo <= id < Hi (Hi empty: no upper
// end), in a word: how many ids it holds and their fingerprint (see RangeFingerprint).
struct RangeSummary {
  std::string Lo;
  std::string Hi;
  std::int64_t Count = 0;
  std::string Fingerprint;  // 16 lowercase hex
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
using PurgeHook = std::function<void(const PurgeRecord&)>;

}  // namespace kivo::store

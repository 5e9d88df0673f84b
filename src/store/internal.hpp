// Internals shared by the store's source files: the write transaction, the
// connection pool, the version row helpers and blob file plumbing. Not part of the
// store's interface; besides the store's own files, only its tests and benchmarks
// include this (through Internals they reach the Store's transactions and paths).
//
// Thread-safety: Pool is safe for concurrent use; a leased Conn belongs to its
// leaseholder until the lease ends.
#pragma once

#include <array>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "store/group_commit.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "store/tempfile.hpp"

namespace kivo::store {

// The write transaction handed to withWriteTx callbacks.
class Tx {
 public:
  explicit Tx(sqlite::Conn& c) : conn(c) {}
  sqlite::Conn& conn;
};

// The Store's internals, for the store's files that are not its members, its tests
// and benchmarks. A view: it borrows the store.
class Internals {
 public:
  explicit Internals(Store& s) : s_(s) {}

  // One write transaction under the store's write mutex, shared with the writers
  // queued alongside (group_commit.hpp); fn's error rolls back fn's changes.
  Status withWriteTx(const std::function<Status(Tx&)>& fn) const { return s_.withWriteTx(fn); }
  // The group commit's writers waiting to be taken into a group, and its counters.
  std::size_t queuedWriters() const;
  GroupCommit::Stats writeGroupStats() const;
  // Runs fn with a pooled read connection.
  Status withConn(const std::function<Status(sqlite::Conn&)>& fn) const { return s_.withConn(fn); }
  Status persistStampTx(Tx& tx, const hlc::Stamp& stamp) const { return s_.persistStampTx(tx, stamp); }
  // A value of the meta table; empty when absent.
  std::string metaGet(std::string_view key) const { return s_.metaGet(key); }
  hlc::Clock& clock() const { return s_.clock(); }

  Result<BlobInfo> writeBlob(std::string_view versionID, const Reader& reader) const {
    return s_.writeBlob(versionID, reader);
  }
  Status copyBlob(std::string_view srcVersionID, std::string_view dstVersionID) const {
    return s_.copyBlob(srcVersionID, dstVersionID);
  }
  Result<BlobFile> openBlob(std::string_view versionID) const { return s_.openBlob(versionID); }
  void removeBlob(std::string_view versionID) const { s_.removeBlob(versionID); }
  std::filesystem::path blobPath(std::string_view versionID) const { return s_.blobPath(versionID); }
  std::filesystem::path previewPath(std::string_view versionID, int size) const {
    return s_.previewPath(versionID, size);
  }

 private:
  Store& s_;
};

// At most `max` connections, opened on demand. Close refuses new leases, waits for
// the leases in flight to end, and closes every connection.
class Pool {
 public:
  Pool(std::string path, int max) : path_(std::move(path)), max_(max) {}
  ~Pool() { close(); }

  class Lease {
   public:
    Lease(Pool* p, std::unique_ptr<sqlite::Conn> c) : pool_(p), conn_(std::move(c)) {}
    Lease(Lease&& o) noexcept = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ && conn_) pool_->release(std::move(conn_));
    }
    sqlite::Conn& operator*() { return *conn_; }
    sqlite::Conn* operator->() { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<sqlite::Conn> conn_;
  };

  Result<Lease> acquire();
  void close();
  bool closed() const;

 private:
  void release(std::unique_ptr<sqlite::Conn> c);

  const std::string path_;
  const int max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<sqlite::Conn>> idle_;  // guarded by mu_
  int open_ = 0;                                     // guarded by mu_: idle + leased + being opened
  int leased_ = 0;                                   // guarded by mu_: leased + being opened
  bool closed_ = false;                              // guarded by mu_
};

// Column list of version rows, in the order scanVersion reads them.
#define KIVO_VERSION_COLS \
  "bucket, key, version_id, hlc, author_node, content_hash, size, content_type, etag, deleted, predecessor, created_wall"

Version scanVersion(const sqlite::Stmt& s, int first = 0);
// Inserts the versions row and, when v.Meta is not empty, its version_meta row.
Status insertVersionTx(Tx& tx, const Version& v);
// The user metadata of a version (empty when it has none).
Result<UserMeta> loadUserMeta(sqlite::Conn& c, std::string_view versionID);
Result<std::vector<Version>> loadVersionsTx(Tx& tx, std::string_view bucket, std::string_view key);
// The heads of an object, read through the heads table (cost independent of history).
Result<std::vector<Version>> loadHeadsTx(Tx& tx, std::string_view bucket, std::string_view key);
// Fills the heads and superseded tables from every version row and marks them built
// (meta kHeadsIndexed = "1"); for index databases from before the tables existed.
inline constexpr const char* kHeadsIndexed = "heads_indexed";
Status buildHeadsIndexTx(Tx& tx);
Result<std::string> recomputeCurrentTx(Tx& tx, std::string_view bucket, std::string_view key);
Result<std::string> currentVersionIDTx(Tx& tx, std::string_view bucket, std::string_view key);
// The stamp text of one version row; an error when the row is missing.
Result<std::string> versionHLCTx(Tx& tx, std::string_view bucket, std::string_view key, std::string_view versionID);
// Purge records (purge.cpp). Whether a record removed this version id.
Result<bool> isPurgedOn(sqlite::Conn& c, std::string_view versionID);
// Derives the heads and superseded rows of one object again from its remaining
// versions and its purge records (a version named through purged ones stays superseded).
Status rebuildKeyHeadsTx(Tx& tx, std::string_view bucket, std::string_view key);
// The ids `rule` removes from one object's versions at nowMs (heads: its head ids).
std::vector<std::string> retentionVictims(const std::vector<Version>& versions, const std::set<std::string>& headIDs,
                                          const RetentionRule& rule, std::int64_t nowMs);
// Counts the bucket_usage rows again from the version and current rows (usage.cpp),
// for databases from before the counters were kept.
Status recountBucketUsageTx(Tx& tx);
// The prefix lengths of the version_cells summaries (kSchema's triggers write the same
// ones), coarsest first, and their recount from the version rows (ranges.cpp), for
// databases from before the cells were kept.
inline constexpr std::array<int, 5> kCellLevels{2, 4, 6, 8, 10};
Status recountVersionCellsTx(Tx& tx);
Status ensureBucketRowTx(Tx& tx, std::string_view bucketID, const hlc::Stamp& stamp, std::string_view nodeID);

// Blob file plumbing (blobstore.cpp). TempFile (tempfile.hpp) removes its file on
// every path that does not commit it.
// Creates <dir>/<prefix><random> exclusively, mode 0644.
Result<TempFile> createTemp(Env& env, const std::filesystem::path& dir, std::string_view prefix);
// fsync + close; on failure the file is closed (not removed: its owner drops it).
Status syncClose(Env& env, TempFile& t, std::string_view fsyncContext);
// Creates the parent directory (a new one is synced into its own parent) and renames
// the temp file onto dst, then makes the rename durable by syncing the directory. On
// failure nothing is left: not the temp file, nor (when the sync after the rename
// fails) the file at dst.
Status commitTemp(Env& env, TempFile& t, const std::filesystem::path& dst, std::string_view renameContext);
// commitTemp without the directory sync, for a writer that syncs many renames at once
// (Env::SyncMany) before anything points at them; on failure nothing is left.
Status placeTemp(Env& env, TempFile& t, const std::filesystem::path& dst, std::string_view renameContext);

// Error contexts and temp-file prefix of one kind of streamed file.
struct StreamContexts {
  const char* prefix;
  const char* create;
  const char* write;
  const char* fsync;
  const char* commit;
};
// A complete, synced and closed temp file with the hashes of its content, not yet
// renamed into place (commitTemp; dropped with it otherwise).
struct StagedFile {
  TempFile temp;
  BlobInfo info;
};
// The first half of streamToFile: the content lands in a temp file in tmpDir and
// passes `verify`; nothing is left behind on failure.
Result<StagedFile> streamToTemp(Env& env, const std::filesystem::path& tmpDir, const Reader& reader, bool hash,
                                const StreamContexts& ctx, const std::function<Status(const BlobInfo&)>& verify = {});
// A synced copy of src in a new temp file in tmpDir (reflink, kernel copy, or
// read/write, in that order of preference); nothing is left behind on failure.
Result<TempFile> copyToTemp(Env& env, const std::filesystem::path& tmpDir, BlobFile& src);
// Streams reader into a temp file in tmpDir (hashing SHA-256 and MD5 when asked),
// then fsyncs it and renames it onto dst. The temp file is gone on every failure path.
// `verify`, when given, sees the hashes of the complete, synced temp file before the
// rename; its error discards the temp file, so refused content never reaches dst.
Result<BlobInfo> streamToFile(Env& env, const std::filesystem::path& tmpDir, const std::filesystem::path& dst,
                              const Reader& reader, bool hash, const StreamContexts& ctx,
                              const std::function<Status(const BlobInfo&)>& verify = {});

Result<BlobFile> openForRead(const std::filesystem::path& p);


}  // namespace kivo::store

namespace kivo::store {
// Trims white space (ASCII and the Unicode space characters) from both ends.
using text::trimSpace;
// Whether lowerUnicode(hay) contains an already lowered needle.
bool containsLowered(std::string_view hay, std::string_view loweredNeedle);

// Other helpers shared by the store's files (and their tests).

// Full Unicode simple lowercasing of UTF-8 text (Latin, Cyrillic, Greek, ...);
// invalid bytes are kept as they are.
std::string lowerUnicode(std::string_view text);
// The "icontains" SQL function's test: lower(hay) contains lower(needle).
bool icontains(std::string_view hay, std::string_view needle);
// Escapes \ % _ for LIKE ... ESCAPE '\'.
std::string escapeLike(std::string_view text);
// A time in ms since the Unix epoch as UTC RFC 3339 with seconds
// ("2006-01-02T15:04:05Z"). The store reads "now" from its Env, so tests pin it.
std::string rfc3339(std::int64_t unixMs);
// compareHLC: stamp order when both parse, byte order otherwise.
int compareHLC(std::string_view a, std::string_view b);
// Heads (versions superseded by no other), in input order; the winner among them.
std::vector<Version> heads(const std::vector<Version>& versions);
const Version* winner(const std::vector<Version>& hs);
// Predecessor column text: "[]" or ["a","b"]; decoding is lenient.
std::string encodePredecessor(const std::vector<std::string>& ids);
std::vector<std::string> decodePredecessor(std::string_view text);

}  // namespace kivo::store

// Internals shared by the store's source files: the connection pool and the
// version row helpers. Not part of the public interface.
//
// Thread-safety: Pool is safe for concurrent use; a leased Conn belongs to its
// leaseholder until the lease ends.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "store/tempfile.hpp"

namespace kivo::store {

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
Status ensureBucketRowTx(Tx& tx, std::string_view bucketID, const hlc::Stamp& stamp, std::string_view nodeID);

// Blob file plumbing (blobstore.cpp). TempFile (tempfile.hpp) removes its file on
// every path that does not commit it.
// Creates <dir>/<prefix><random> exclusively, mode 0644.
Result<TempFile> createTemp(const std::filesystem::path& dir, std::string_view prefix);
// fsync + close; on failure the file is closed (not removed: its owner drops it).
Status syncClose(TempFile& t, std::string_view fsyncContext);
// Creates the parent directory (a new one is synced into its own parent) and renames
// the temp file onto dst, then makes the rename durable by syncing the directory. On
// failure nothing is left: not the temp file, nor (when the sync after the rename
// fails) the file at dst.
Status commitTemp(Env& env, TempFile& t, const std::filesystem::path& dst, std::string_view renameContext);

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
Result<StagedFile> streamToTemp(const std::filesystem::path& tmpDir, const Reader& reader, bool hash,
                                const StreamContexts& ctx, const std::function<Status(const BlobInfo&)>& verify = {});
// A synced copy of src in a new temp file in tmpDir (reflink, kernel copy, or
// read/write, in that order of preference); nothing is left behind on failure.
Result<TempFile> copyToTemp(const std::filesystem::path& tmpDir, BlobFile& src);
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
}  // namespace kivo::store

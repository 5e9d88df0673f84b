// Blob files: streamed into tmp/, hashed in the same pass, fsynced, renamed into
// objects/<shard>/<versionID>; never modified afterwards.
#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/files.hpp"
#include "store/internal.hpp"
#include "verid/verid.hpp"

namespace kivo::store {

namespace {

constexpr std::size_t kBufSize = 256 * 1024;

std::string hexOf(const unsigned char* p, std::size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = hex[p[i] >> 4];
    out[2 * i + 1] = hex[p[i] & 15];
  }
  return out;
}

Status writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return ok();
}

Status syncDir(Env& env, const std::filesystem::path& dir) { return env.SyncDir(dir); }

Status mkdirParents(Env& env, const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return ok();
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = mkdirParents(env, dir.parent_path()); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (errno == EEXIST) return ok();
    return fail(errnoError("mkdir " + dir.string(), errno));
  }
  // The new directory's own entry must be durable before a file in it can be: a
  // committed row must never outlive its shard directory in a power cut.
  return syncDir(env, dir.parent_path());
}

// Incremental SHA-256 + MD5 over one stream.
class Hashes {
 public:
  Hashes() : sha_(EVP_MD_CTX_new()), md5_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr);
    EVP_DigestInit_ex(md5_, EVP_md5(), nullptr);
  }
  ~Hashes() {
    EVP_MD_CTX_free(sha_);
    EVP_MD_CTX_free(md5_);
  }
  Hashes(const Hashes&) = delete;
  Hashes& operator=(const Hashes&) = delete;
  void update(const char* p, std::size_t n) {
    EVP_DigestUpdate(sha_, p, n);
    EVP_DigestUpdate(md5_, p, n);
  }
  std::pair<std::string, std::string> finish() {
    unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
    unsigned int na = 0, nb = 0;
    EVP_DigestFinal_ex(sha_, a, &na);
    EVP_DigestFinal_ex(md5_, b, &nb);
    return {hexOf(a, na), hexOf(b, nb)};
  }

 private:
  EVP_MD_CTX* sha_;
  EVP_MD_CTX* md5_;
};

// Hashes blocks in order on a thread of its own while the caller writes each block out
// and receives the next: a large upload then costs max(hash, write + receive) per
// block instead of their sum. A submitted block must stay untouched until the next
// submit or wait returns.
class BlockHasher {
 public:
  explicit BlockHasher(Hashes& h) : h_(h), worker_([this] { run(); }) {}
  ~BlockHasher() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  BlockHasher(const BlockHasher&) = delete;
  BlockHasher& operator=(const BlockHasher&) = delete;

  // Queues a block once the one before it is hashed.
  void submit(const char* p, std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !pending_; });
    block_ = {p, n};
    pending_ = true;
    cv_.notify_all();
  }
  // Returns once every submitted block is hashed.
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !pending_; });
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return pending_ || stop_; });
      if (!pending_) return;
      auto [p, n] = block_;
      lk.unlock();
      h_.update(p, n);
      lk.lock();
      pending_ = false;
      cv_.notify_all();
    }
  }

  Hashes& h_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::pair<const char*, std::size_t> block_{nullptr, 0};
  bool pending_ = false;
  bool stop_ = false;
  std::thread worker_;  // last: starts once the members it uses exist
};

}  // namespace

Result<StagedFile> streamToTemp(const std::filesystem::path& tmpDir, const Reader& reader, bool hash,
                                const StreamContexts& ctx, const std::function<Status(const BlobInfo&)>& verify) {
  auto t = createTemp(tmpDir, ctx.prefix);
  if (!t) return failWrap(ctx.create, t.error());
  // Two buffers: one is being hashed while the other is written and refilled.
  std::unique_ptr<char[]> bufs[2] = {std::unique_ptr<char[]>(new char[kBufSize]), nullptr};
  std::optional<Hashes> h;
  if (hash) h.emplace();
  std::optional<BlockHasher> hasher;  // after the buffers: joined before they are freed
  std::int64_t total = 0;
  bool ended = !reader;
  for (std::size_t block = 0; !ended; ++block) {
    char* buf = bufs[hasher ? block % 2 : 0].get();
    // Network readers hand over what one receive brought; filling the buffer first
    // keeps hashing and file writes in large blocks whatever the reader's pace.
    std::size_t filled = 0;
    while (filled < kBufSize) {
      Result<std::size_t> n = reader(buf + filled, kBufSize - filled);
      if (!n) {
        discardTemp(*t);
        return failWrap(ctx.write, n.error());
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      if (*n > kBufSize - filled) {
        discardTemp(*t);
        return failWrap(ctx.write, Error("reader returned more bytes than asked for"));
      }
      filled += *n;
    }
    if (filled == 0) break;
    if (h) {
      // Small contents are hashed here; a second block starts the hashing thread.
      if (!hasher && !ended && filled == kBufSize) {
        hasher.emplace(*h);
        bufs[1].reset(new char[kBufSize]);
      }
      if (hasher) hasher->submit(buf, filled);
      else h->update(buf, filled);
    }
    if (auto st = writeAll(t->fd, buf, filled); !st) {
      discardTemp(*t);
      return failWrap(ctx.write, st.error());
    }
    total += static_cast<std::int64_t>(filled);
  }
  if (hasher) hasher->wait();
  if (auto st = syncClose(*t, ctx.fsync); !st) {
    discardTemp(*t);
    return fail(st.error());
  }
  BlobInfo info;
  if (h) std::tie(info.ContentHash, info.ETag) = h->finish();
  info.Size = total;
  if (verify) {
    if (auto st = verify(info); !st) {
      discardTemp(*t);
      return fail(st.error());
    }
  }
  return StagedFile{std::move(*t), std::move(info)};
}

Result<BlobInfo> streamToFile(Env& env, const std::filesystem::path& tmpDir, const std::filesystem::path& dst,
                              const Reader& reader, bool hash, const StreamContexts& ctx,
                              const std::function<Status(const BlobInfo&)>& verify) {
  auto staged = streamToTemp(tmpDir, reader, hash, ctx, verify);
  if (!staged) return fail(staged.error());
  if (auto st = commitTemp(env, staged->temp, dst, ctx.commit); !st) return fail(st.error());
  return std::move(staged->info);
}

namespace {

const StreamContexts kBlobCtx{"put-", "store: create temp", "store: write blob", "store: fsync blob",
                              "store: commit blob"};

}  // namespace

Result<BlobFile> openForRead(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open " + p.string(), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errnoError("stat " + p.string(), err));
  }
  return BlobFile(fd, static_cast<std::uint64_t>(st.st_size));
}


// ---- Env ----

Status Env::SyncDir(const std::filesystem::path& dir) {
  if (auto st = Fault("sync dir", dir); !st) return failWrap("fsync " + dir.string(), st.error());
  return files::syncDir(dir);
}

Status Env::Fault(std::string_view, const std::filesystem::path&) { return ok(); }

// ---- Temp files ----

Result<TempFile> createTemp(const std::filesystem::path& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char rnd[8];
    if (RAND_bytes(rnd, sizeof rnd) != 1) return fail("random source failed");
    TempFile t;
    t.path = dir / (std::string(prefix) + hexOf(rnd, sizeof rnd));
    t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (t.fd >= 0) return t;
    if (errno != EEXIST) return fail(errnoError("open " + t.path.string(), errno));
  }
  return fail("open temp file: too many name collisions");
}

Status syncClose(TempFile& t, std::string_view fsyncContext) {
  if (::fsync(t.fd) != 0) {
    int err = errno;
    ::close(t.fd);
    t.fd = -1;
    return fail(errnoError(fsyncContext, err));
  }
  int rc = ::close(t.fd);
  t.fd = -1;
  if (rc != 0) return fail(errnoError("close " + t.path.string(), errno));
  return ok();
}

Status commitTemp(Env& env, TempFile& t, const std::filesystem::path& dst, std::string_view renameContext) {
  if (auto st = mkdirParents(env, dst.parent_path()); !st) {
    discardTemp(t);
    return st;
  }
  if (::rename(t.path.c_str(), dst.c_str()) != 0) {
    int err = errno;
    discardTemp(t);
    return fail(errnoError(std::string(renameContext) + ": rename " + t.path.string() + " " + dst.string(), err));
  }
  t.path.clear();
  // Make the rename itself durable before any index row can point at the file. When
  // that fails the file must not stay at its final path: callers only know that the
  // commit failed, and a blob without a row is a leak (or, for a version id a later
  // apply reuses, a file nobody verified).
  if (auto st = syncDir(env, dst.parent_path()); !st) {
    ::unlink(dst.c_str());
    (void)syncDir(env, dst.parent_path());
    return failWrap(renameContext, st.error());
  }
  return ok();
}

void discardTemp(TempFile& t) {
  if (t.fd >= 0) {
    ::close(t.fd);
    t.fd = -1;
  }
  if (!t.path.empty()) {
    ::unlink(t.path.c_str());
    t.path.clear();
  }
}

// ---- BlobFile ----

BlobFile::BlobFile(BlobFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }

BlobFile& BlobFile::operator=(BlobFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    size_ = o.size_;
    o.fd_ = -1;
  }
  return *this;
}

BlobFile::~BlobFile() { close(); }

void BlobFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::size_t> BlobFile::read(char* buf, std::size_t n) {
  if (fd_ < 0) return fail("read: file is closed");
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return fail(errnoError("read", errno));
  }
}

Status BlobFile::seek(std::uint64_t offset) {
  if (fd_ < 0) return fail("seek: file is closed");
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(errnoError("seek", errno));
  return ok();
}

Result<std::size_t> BlobFile::readAt(std::uint64_t offset, char* buf, std::size_t n) {
  if (fd_ < 0) return fail("read: file is closed");
  for (;;) {
    ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return fail(errnoError("read", errno));
  }
}

Result<std::string> BlobFile::readAll() {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Reader BlobFile::reader() {
  return [this](char* buf, std::size_t n) { return read(buf, n); };
}

Reader readerFromString(std::string data) {
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  return [state](char* buf, std::size_t n) -> Result<std::size_t> {
    auto& [s, off] = *state;
    std::size_t k = std::min(n, s.size() - off);
    std::memcpy(buf, s.data() + off, k);
    off += k;
    return k;
  };
}

// ---- Store blob operations ----

std::filesystem::path Store::blobPath(std::string_view versionID) const {
  return objects_ / verid::Shard(versionID) / std::string(versionID);
}

std::filesystem::path Store::previewPath(std::string_view versionID, int size) const {
  return previews_ / verid::Shard(versionID) / (std::string(versionID) + "_" + std::to_string(size) + ".jpg");
}

Result<BlobInfo> Store::writeBlob(std::string_view versionID, const Reader& reader) {
  return streamToFile(*env_, tmp_, blobPath(versionID), reader, true, kBlobCtx);
}

Result<TempFile> copyToTemp(const std::filesystem::path& tmpDir, BlobFile& src) {
  auto t = createTemp(tmpDir, "put-");
  if (!t) return failWrap("store: create temp", t.error());
  const std::uint64_t size = src.size();
  std::uint64_t copied = 0;
  // A reflink shares the extents copy-on-write: still a file of its own for the
  // new version, at no data copy.
  bool done = ::ioctl(t->fd, FICLONE, src.fd()) == 0;
  if (done) copied = size;
  bool kernelCopy = !done;
  while (!done && kernelCopy && copied < size) {
    ssize_t n = ::copy_file_range(src.fd(), nullptr, t->fd, nullptr, size - copied, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) break;  // source shorter than it was: caught by the size test below
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF ||
        errno == EPERM) {
      kernelCopy = false;  // fall back to a user-space copy from where we are
      break;
    }
    int err = errno;
    discardTemp(*t);
    return fail(errnoError("store: write blob: copy_file_range", err));
  }
  if (!done && !kernelCopy) {
    std::unique_ptr<char[]> buf(new char[kBufSize]);
    for (;;) {
      auto n = src.readAt(copied, buf.get(), kBufSize);
      if (!n) {
        discardTemp(*t);
        return failWrap("store: write blob", n.error());
      }
      if (*n == 0) break;
      if (::lseek(t->fd, static_cast<off_t>(copied), SEEK_SET) < 0) {
        int err = errno;
        discardTemp(*t);
        return fail(errnoError("store: write blob: seek", err));
      }
      if (auto st = writeAll(t->fd, buf.get(), *n); !st) {
        discardTemp(*t);
        return failWrap("store: write blob", st.error());
      }
      copied += *n;
    }
  }
  if (copied != size) {
    discardTemp(*t);
    return fail("store: write blob: copied " + std::to_string(copied) + " of " + std::to_string(size) + " bytes");
  }
  if (auto st = syncClose(*t, "store: fsync blob"); !st) {
    discardTemp(*t);
    return fail(st.error());
  }
  return std::move(*t);
}

Status Store::copyBlob(std::string_view srcVersionID, std::string_view dstVersionID) {
  auto src = openBlob(srcVersionID);
  if (!src) return fail(src.error());
  auto t = copyToTemp(tmp_, *src);
  if (!t) return fail(t.error());
  return commitTemp(*env_, *t, blobPath(dstVersionID), "store: commit blob");
}

Result<BlobFile> Store::openBlob(std::string_view versionID) {
  if (closed()) return fail(ErrClosed);
  return openForRead(blobPath(versionID));
}

void Store::removeBlob(std::string_view versionID) {
  std::error_code ec;
  std::filesystem::remove(blobPath(versionID), ec);
}

Result<BlobFile> Store::Open(const Version& v) {
  if (v.Deleted) return fail(ErrNoSuchKey);
  return openBlob(v.VersionID);
}

}  // namespace kivo::store

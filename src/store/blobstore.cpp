// Blob files: streamed into tmp/, hashed in the same pass (see blobstore.hpp), fsynced,
// renamed into objects/<shard>/<versionID>; never modified afterwards.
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
#include <optional>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "core/files.hpp"
#include "hlc/hlc.hpp"
#include "store/blobstore.hpp"
#include "store/internal.hpp"
#include "verid/verid.hpp"

namespace kivo::store {

namespace {

constexpr std::size_t kBufSize = 256 * 1024;

std::string hexOf(const unsigned char* p, std::size_t n) {
  return bytes::hexLower(std::string_view(reinterpret_cast<const char*>(p), n));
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
  env.Created(dir);
  // The new directory's own entry must be durable before a file in it can be: a
  // committed row must never outlive its shard directory in a power cut.
  return syncDir(env, dir.parent_path());
}

// One incremental digest.
class Digest {
 public:
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md, nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string finishHex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return hexOf(md, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

using Stage = std::function<Status(const char*, std::size_t)>;

// The buffers of one stream and their hand-over from the receiving thread to one
// thread per stage. Block `seq` lives in buffer seq % kPumpBlocks; the producer
// refills a buffer only once every stage has passed the block it held. Until start()
// the stages run on the producer's thread as each block is published.
class Ring {
 public:
  explicit Ring(const std::vector<Stage>& stages) : stages_(stages), done_(stages.size(), 0) {}
  ~Ring() { stop(true); }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // The buffer for block `seq`, once free; nullptr when a stage has failed.
  char* acquire(std::uint64_t seq) {
    std::size_t slot = seq % kPumpBlocks;
    if (!bufs_[slot]) bufs_[slot].reset(new (std::align_val_t{kPumpAlign}) char[kPumpBlock]);
    std::unique_lock lk(mu_);
    space_.wait(lk, [&] { return abort_ || seq < slowest() + kPumpBlocks; });
    return abort_ ? nullptr : bufs_[slot].get();
  }

  // Hands block `seq` (n > 0 bytes, in the buffer acquire gave) to every stage.
  void publish(std::uint64_t seq, std::size_t n) {
    if (threads_.empty()) {
      for (std::size_t k = 0; k < stages_.size() && !abort_; ++k) {
        if (auto st = stages_[k](bufs_[seq % kPumpBlocks].get(), n); !st) {
          error_ = st.error();
          abort_ = true;
        }
      }
      published_ = seq + 1;
      return;
    }
    {
      std::lock_guard lk(mu_);
      len_[seq % kPumpBlocks] = n;
      published_ = seq + 1;
    }
    data_.notify_all();
  }

  // Runs the stages on threads of their own from the next block on; stays on the
  // calling thread when no thread can be started.
  void start() {
    try {
      for (std::size_t k = 0; k < stages_.size(); ++k) threads_.emplace_back([this, k] { run(k); });
    } catch (const std::system_error&) {
      stop(true);
      std::lock_guard lk(mu_);
      abort_ = false;
      threads_.clear();
    }
  }

  // Waits until every stage has consumed every published block; the first error of
  // a stage, if any.
  Status finish() {
    stop(false);
    if (error_) return fail(*error_);
    return ok();
  }

 private:
  std::uint64_t slowest() const {
    std::uint64_t m = published_;
    for (auto d : done_) m = std::min(m, d);
    return threads_.empty() ? published_ : m;
  }

  // Ends the stage threads: after the published blocks (drain) or at once.
  void stop(bool now) {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      if (now) abort_ = true;
    }
    data_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  void run(std::size_t k) {
    for (std::uint64_t seq = 0;; ++seq) {
      const char* p;
      std::size_t n;
      {
        std::unique_lock lk(mu_);
        data_.wait(lk, [&] { return abort_ || closed_ || seq < published_; });
        if (abort_ || seq >= published_) return;
        p = bufs_[seq % kPumpBlocks].get();
        n = len_[seq % kPumpBlocks];
      }
      auto st = stages_[k](p, n);
      {
        std::lock_guard lk(mu_);
        if (!st && !abort_) {
          error_ = st.error();
          abort_ = true;
        }
        done_[k] = seq + 1;
      }
      if (!st) data_.notify_all();  // the other stages stop too
      space_.notify_all();
    }
  }

  const std::vector<Stage>& stages_;
  struct AlignedDelete {
    void operator()(char* p) const { ::operator delete[](p, std::align_val_t{kPumpAlign}); }
  };
  std::unique_ptr<char[], AlignedDelete> bufs_[kPumpBlocks];
  std::size_t len_[kPumpBlocks] = {};
  std::mutex mu_;
  std::condition_variable space_;  // the producer waits for a free buffer
  std::condition_variable data_;   // the stages wait for a block
  std::uint64_t published_ = 0;     // guarded by mu_ once threads run
  std::vector<std::uint64_t> done_;  // guarded by mu_: blocks each stage is done with
  bool closed_ = false;              // guarded by mu_: no block follows
  bool abort_ = false;               // guarded by mu_ once threads run: stop now
  std::optional<Error> error_;       // guarded by mu_ once threads run: the first stage error
  std::vector<std::jthread> threads_;  // last: joined before the members they use go
};

}  // namespace

// ---- DirectWriter ----

DirectWriter::DirectWriter(int fd, const std::filesystem::path& path, std::uint64_t offset)
    : fd_(fd), path_(path), pos_(offset) {}

DirectWriter::~DirectWriter() {
  if (direct_ >= 0) ::close(direct_);
}

Status DirectWriter::pwriteAll(int fd, const char* p, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", errno));
    }
    p += w;
    at += static_cast<std::uint64_t>(w);
    n -= static_cast<std::size_t>(w);
  }
  return ok();
}

Status DirectWriter::writeDirect(const char* p, std::size_t n) {
  Status st = pwriteAll(direct_, p, n, pos_);
  if (!st) {
    // Some file systems take O_DIRECT at open and refuse the writes (EINVAL): the same
    // bytes again through the page cache, from here on.
    ::close(direct_);
    direct_ = -1;
    tried_ = true;
    st = pwriteAll(fd_, p, n, pos_);
  }
  if (st) pos_ += n;
  return st;
}

Status DirectWriter::write(const char* p, std::size_t n) {
  if (direct_ < 0 && !tried_ && n >= kPumpBlock) {
    // Only a large stream pays for it: a small file is written once, through the cache.
    tried_ = true;
    direct_ = ::open(path_.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
  }
  if (direct_ < 0) {
    if (auto st = pwriteAll(fd_, p, n, pos_); !st) return st;
    pos_ += n;
    return ok();
  }
  // Up to the first aligned offset through the cache (a header before the stream).
  if (held_ == 0 && pos_ % kPumpAlign != 0) {
    std::size_t k = std::min<std::size_t>(n, kPumpAlign - pos_ % kPumpAlign);
    if (auto st = pwriteAll(fd_, p, k, pos_); !st) return st;
    pos_ += k;
    p += k;
    n -= k;
  }
  // Aligned runs straight from the caller's buffer.
  if (held_ == 0 && reinterpret_cast<std::uintptr_t>(p) % kPumpAlign == 0) {
    std::size_t k = n - n % kPumpAlign;
    if (k > 0) {
      if (auto st = writeDirect(p, k); !st) return st;
      p += k;
      n -= k;
    }
  }
  // The rest through an aligned buffer of our own, written whenever it is full.
  while (n > 0) {
    if (!bounce_) bounce_.reset(new (std::align_val_t{kPumpAlign}) char[kPumpBlock]);
    std::size_t k = std::min(n, kPumpBlock - held_);
    std::memcpy(bounce_.get() + held_, p, k);
    held_ += k;
    p += k;
    n -= k;
    if (held_ == kPumpBlock) {
      held_ = 0;
      if (direct_ >= 0) {
        if (auto st = writeDirect(bounce_.get(), kPumpBlock); !st) return st;
      } else {
        if (auto st = pwriteAll(fd_, bounce_.get(), kPumpBlock, pos_); !st) return st;
        pos_ += kPumpBlock;
      }
    }
  }
  return ok();
}

Status DirectWriter::finish() {
  if (held_ == 0) return ok();
  std::size_t n = held_;
  held_ = 0;
  if (auto st = pwriteAll(fd_, bounce_.get(), n, pos_); !st) return st;
  pos_ += n;
  return ok();
}

void DirectWriter::AlignedDelete::operator()(char* p) const { ::operator delete[](p, std::align_val_t{kPumpAlign}); }

// ---- DirectReader ----

Result<DirectReader> DirectReader::Open(const std::filesystem::path& path, std::uint64_t offset) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  bool direct = fd >= 0;
  if (fd < 0 && errno == EINVAL) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open " + path.string(), errno));
  return DirectReader(fd, direct, offset);
}

DirectReader::DirectReader(DirectReader&& o) noexcept
    : fd_(o.fd_), direct_(o.direct_), pos_(o.pos_), bounce_(std::move(o.bounce_)), from_(o.from_), to_(o.to_) {
  o.fd_ = -1;
}

DirectReader::~DirectReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> DirectReader::read(char* buf, std::size_t n) {
  if (n == 0) return std::size_t{0};
  if (from_ == to_) {
    if (!direct_) {
      for (;;) {
        ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(pos_));
        if (r >= 0) {
          pos_ += static_cast<std::uint64_t>(r);
          return static_cast<std::size_t>(r);
        }
        if (errno != EINTR) return fail(errnoError("read", errno));
      }
    }
    if (!bounce_) bounce_.reset(new (std::align_val_t{kPumpAlign}) char[kPumpBlock]);
    const std::uint64_t at = pos_ - pos_ % kPumpAlign;
    ssize_t r;
    do {
      r = ::pread(fd_, bounce_.get(), kPumpBlock, static_cast<off_t>(at));
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno == EINVAL) {
      // The file system took O_DIRECT at open but refuses the reads.
      int fd = ::open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return fail(errnoError("reopen", errno));
      ::close(fd_);
      fd_ = fd;
      direct_ = false;
      return read(buf, n);
    }
    if (r < 0) return fail(errnoError("read", errno));
    if (static_cast<std::uint64_t>(r) <= pos_ - at) return std::size_t{0};
    from_ = static_cast<std::size_t>(pos_ - at);
    to_ = static_cast<std::size_t>(r);
  }
  std::size_t k = std::min(n, to_ - from_);
  std::memcpy(buf, bounce_.get() + from_, k);
  from_ += k;
  pos_ += k;
  return k;
}

void DirectReader::AlignedDelete::operator()(char* p) const { ::operator delete[](p, std::align_val_t{kPumpAlign}); }

std::expected<Pumped, PumpFailure> Pump(const Reader& reader, const PumpSink& sink, PumpDigests digests) {
  std::optional<Digest> md5, sha;
  std::vector<Stage> stages;
  if (sink) stages.push_back(sink);
  // MD5 first: the slowest digest starts earliest when the stages run inline.
  if (digests.md5) {
    md5.emplace(EVP_md5());
    stages.push_back([&md5](const char* p, std::size_t n) -> Status {
      md5->update(p, n);
      return ok();
    });
  }
  if (digests.sha256) {
    sha.emplace(EVP_sha256());
    stages.push_back([&sha](const char* p, std::size_t n) -> Status {
      sha->update(p, n);
      return ok();
    });
  }
  Ring ring(stages);  // after the digests: its threads end before they do
  Pumped out;
  std::size_t first = 0;  // block 0 waits until we know whether a second one follows
  std::uint64_t seq = 0;
  for (bool ended = !reader; !ended; ++seq) {
    char* buf = ring.acquire(seq);
    if (!buf) break;  // a stage failed: finish() reports it
    // Network readers hand over what one receive brought; filling the buffer first
    // keeps the stages working in large blocks whatever the reader's pace.
    std::size_t filled = 0;
    while (filled < kPumpBlock) {
      Result<std::size_t> n = reader(buf + filled, kPumpBlock - filled);
      if (!n) return std::unexpected(PumpFailure{n.error(), true});
      if (*n == 0) {
        ended = true;
        break;
      }
      if (*n > kPumpBlock - filled) return std::unexpected(PumpFailure{Error("reader returned more bytes than asked for"), true});
      filled += *n;
    }
    out.size += static_cast<std::int64_t>(filled);
    if (filled == 0) break;
    if (seq == 0) {
      first = filled;
      continue;
    }
    if (seq == 1) {
      ring.start();
      ring.publish(0, first);
    }
    ring.publish(seq, filled);
  }
  if (seq <= 1 && first > 0) ring.publish(0, first);
  if (auto st = ring.finish(); !st) return std::unexpected(PumpFailure{st.error(), false});
  if (md5) out.md5 = md5->finishHex();
  if (sha) out.sha256 = sha->finishHex();
  return out;
}

Result<StagedFile> streamToTemp(Env& env, const std::filesystem::path& tmpDir, const Reader& reader, bool hash,
                                const StreamContexts& ctx, const std::function<Status(const BlobInfo&)>& verify) {
  auto t = createTemp(env, tmpDir, ctx.prefix);
  if (!t) return failWrap(ctx.create, t.error());
  DirectWriter out(t->fd, t->path, 0);
  auto pumped = Pump(reader, [&out](const char* p, std::size_t n) { return out.write(p, n); },
                     PumpDigests{hash, hash});
  Status finished = pumped ? out.finish() : ok();
  if (!pumped || !finished) return failWrap(ctx.write, pumped ? finished.error() : pumped.error().error);
  if (auto st = syncClose(env, *t, ctx.fsync); !st) return fail(st.error());
  BlobInfo info;
  info.ContentHash = std::move(pumped->sha256);
  info.ETag = std::move(pumped->md5);
  info.Size = pumped->size;
  if (verify) {
    if (auto st = verify(info); !st) return fail(st.error());
  }
  return StagedFile{std::move(*t), std::move(info)};
}

Result<BlobInfo> streamToFile(Env& env, const std::filesystem::path& tmpDir, const std::filesystem::path& dst,
                              const Reader& reader, bool hash, const StreamContexts& ctx,
                              const std::function<Status(const BlobInfo&)>& verify) {
  auto staged = streamToTemp(env, tmpDir, reader, hash, ctx, verify);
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

Status Env::SyncMany(std::span<const std::filesystem::path> files, std::span<const std::filesystem::path> dirs,
                     std::string_view context) {
  const std::filesystem::path& subject = dirs.empty() ? (files.empty() ? std::filesystem::path() : files.front()) : dirs.front();
  if (auto st = Fault("sync many", subject); !st) return failWrap(context, st.error());
  return files::syncMany(files, dirs, context);
}

Status Env::Fault(std::string_view, const std::filesystem::path&) { return ok(); }

std::int64_t Env::NowMs() { return hlc::physicalNow(); }

// ---- Temp files ----

Result<TempFile> createTemp(Env& env, const std::filesystem::path& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char rnd[8];
    if (RAND_bytes(rnd, sizeof rnd) != 1) return fail("random source failed");
    // Owned only once created: a name that collided is another writer's file.
    std::filesystem::path path = dir / (std::string(prefix) + hexOf(rnd, sizeof rnd));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      env.Created(path);
      return TempFile(std::move(path), fd);
    }
    if (errno != EEXIST) return fail(errnoError("open " + path.string(), errno));
  }
  return fail("open temp file: too many name collisions");
}

Status syncClose(Env& env, TempFile& t, std::string_view fsyncContext) {
  if (auto st = env.Fsync(t.fd, t.path, fsyncContext); !st) {
    ::close(t.fd);
    t.fd = -1;
    return st;
  }
  int rc = ::close(t.fd);
  t.fd = -1;
  if (rc != 0) return fail(errnoError("close " + t.path.string(), errno));
  return ok();
}

Status placeTemp(Env& env, TempFile& t, const std::filesystem::path& dst, std::string_view renameContext) {
  if (auto st = mkdirParents(env, dst.parent_path()); !st) {
    t.discard();
    return st;
  }
  if (auto st = env.Rename(t.path, dst); !st) {
    t.discard();
    return failWrap(renameContext, st.error());
  }
  t.release();
  return ok();
}

Status commitTemp(Env& env, TempFile& t, const std::filesystem::path& dst, std::string_view renameContext) {
  if (auto st = placeTemp(env, t, dst, renameContext); !st) return st;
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

Result<TempFile> copyToTemp(Env& env, const std::filesystem::path& tmpDir, BlobFile& src) {
  auto t = createTemp(env, tmpDir, "put-");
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
    return fail(errnoError("store: write blob: copy_file_range", err));
  }
  if (!done && !kernelCopy) {
    std::unique_ptr<char[]> buf(new char[kBufSize]);
    for (;;) {
      auto n = src.readAt(copied, buf.get(), kBufSize);
      if (!n) return failWrap("store: write blob", n.error());
      if (*n == 0) break;
      if (::lseek(t->fd, static_cast<off_t>(copied), SEEK_SET) < 0) {
        int err = errno;
        return fail(errnoError("store: write blob: seek", err));
      }
      if (auto st = writeAll(t->fd, buf.get(), *n); !st) return failWrap("store: write blob", st.error());
      copied += *n;
    }
  }
  if (copied != size)
    return fail("store: write blob: copied " + std::to_string(copied) + " of " + std::to_string(size) + " bytes");
  if (auto st = syncClose(env, *t, "store: fsync blob"); !st) return fail(st.error());
  return std::move(*t);
}

Status Store::copyBlob(std::string_view srcVersionID, std::string_view dstVersionID) {
  auto src = openBlob(srcVersionID);
  if (!src) return fail(src.error());
  auto t = copyToTemp(*env_, tmp_, *src);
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

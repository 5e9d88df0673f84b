/*
 * Creates directories, makes files and directory entries durable, replaces files atomically and
 * holds lock files, with separate Windows and POSIX branches. An atomic write goes through a Disk
 * in a fixed order: temp file written and synced, renamed over the target, then the directory
 * synced. The real Disk forwards to the free functions and system calls here. A lock lives exactly
 * as long as its open handle or descriptor, so closing that is all a release does.
 */
#include "core/files.hpp"

#include <cerrno>
#include <fstream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kivo::files {

namespace fs = std::filesystem;

// Works from the top down by recursion: for a/b/c with only a present, the call for a/b creates b
// before this level creates c. An empty path counts as done, which also ends the recursion for
// relative paths.
Status mkdirAll(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return ok();
#ifdef _WIN32
  fs::create_directories(dir, ec);
  if (ec) return fail("mkdir " + dir.string() + ": " + ec.message());
  return ok();
#else
  fs::path parent = dir.parent_path();
  // The parent of the root is the root itself, so without the comparison the recursion would not
  // end there.
  if (!parent.empty() && parent != dir) {
    if (auto st = mkdirAll(parent); !st) return st;
  }
  // EEXIST is accepted because another thread or process may create the directory after the check
  // above; the next line then rejects a name that is taken by something other than a directory.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(errnoError("mkdir " + dir.string(), errno));
  if (!fs::is_directory(dir, ec)) return fail(errnoError("mkdir " + dir.string(), ENOTDIR));
  return ok();
#endif
}

Status syncDir(const fs::path& dir) {
#ifdef _WIN32
  (void)dir;
  return ok();
#else
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open " + dir.string(), errno));
  int rc = ::fsync(fd);
  // errno is saved at once because close may overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(errnoError("fsync " + dir.string(), err));
  return ok();
#endif
}

namespace {

Status fsyncPath(const fs::path& p, std::string_view context) {
#ifdef _WIN32
  // _commit needs a descriptor open for writing, although nothing is written through it.
  int fd = ::_open(p.string().c_str(), _O_RDWR | _O_BINARY);
  if (fd < 0) return fail(errnoError(std::string(context) + ": " + p.string(), errno));
  int rc = ::_commit(fd);
  int err = errno;
  ::_close(fd);
#else
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(std::string(context) + ": " + p.string(), errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
#endif
  if (rc != 0) return fail(errnoError(std::string(context) + ": " + p.string(), err));
  return ok();
}

}  // namespace

// Stops at the first failure, so after an error some of the remaining paths may not have been
// synced.
Status syncMany(std::span<const fs::path> files, std::span<const fs::path> dirs, std::string_view context) {
  if (files.empty() && dirs.empty()) return ok();
#ifdef __linux__
  // Files and directories count together: 5 files and 3 directories reach the limit of 8.
  if (files.size() + dirs.size() >= kSyncWholeFrom) {
    // A descriptor opened now still reports a write-back error nobody has seen yet
    // (Linux 5.8 and later), so a lost page of any of these files fails the sync.
    const fs::path& any = dirs.empty() ? files.front() : dirs.front();
    int fd = ::open(any.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errnoError(std::string(context) + ": " + any.string(), errno));
    // Any descriptor on the file system will do, since syncfs acts on the whole of it; this is why
    // one path stands for all.
    int rc = ::syncfs(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(errnoError(std::string(context) + ": " + any.string(), err));
    return ok();
  }
#endif
  for (const auto& f : files)
    if (auto st = fsyncPath(f, context); !st) return st;
  for (const auto& d : dirs)
    if (auto st = syncDir(d); !st) return failWrap(context, st.error());
  return ok();
}

// The real disk has nothing to record here; the hook exists for Disk classes that override it.
void Disk::Created(const fs::path&) {}

Status Disk::Fsync(int fd, const fs::path&, std::string_view context) {
#ifdef _WIN32
  if (::_commit(fd) != 0) return fail(errnoError(context, errno));
#else
  if (::fsync(fd) != 0) return fail(errnoError(context, errno));
#endif
  return ok();
}

Status Disk::Rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail("rename " + from.string() + " " + to.string() + ": " + ec.message());
  return ok();
}

Status Disk::SyncDir(const fs::path& dir) { return syncDir(dir); }

Status Disk::SyncMany(std::span<const fs::path> files, std::span<const fs::path> dirs, std::string_view context) {
  return syncMany(files, dirs, context);
}

Disk& realDisk() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static Disk disk;  // stateless
  return disk;
}

namespace {

Error pathError(std::string_view op, const fs::path& p, int err) {
  return errnoError(std::string(op) + " " + p.string(), err);
}

// Writes text to p, created or truncated with mode, and flushed to the disk.
Status writeSynced(Disk& disk, const fs::path& p, std::string_view text, unsigned mode) {
#ifdef _WIN32
  (void)mode;
  (void)disk;
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) return fail("open " + p.string() + ": cannot create file");
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  f.close();
  if (!f) return fail("write " + p.string() + ": write failed");
  return ok();
#else
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(pathError("open", p, errno));
  disk.Created(p);
  // A leftover temp file keeps its old mode through O_CREAT: narrow it explicitly
  // (the file may hold a secret).
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    ::close(fd);
    return fail(pathError("chmod", p, err));
  }
  // write may take only part of the text: if 4 of 10 bytes go out, the next round starts at offset
  // 4 with 6 left.
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      // Interrupted before anything was written, so off is unchanged and the same range is tried
      // again.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(pathError("write", p, err));
    }
    off += static_cast<std::size_t>(n);
  }
  // The content has to be durable before the caller renames the file; otherwise a power cut could
  // leave the new name on missing data.
  if (auto st = disk.Fsync(fd, p, "sync " + p.string()); !st) {
    ::close(fd);
    return st;
  }
  // A failed close is reported too, as some file systems deliver write errors only then.
  if (::close(fd) != 0) return fail(pathError("close", p, errno));
  return ok();
#endif
}

// The process id a lock file names, or "unknown".
std::string holderOf(const fs::path& path) {
  std::ifstream in(path);
  std::string pid;
  in >> pid;
  // Only a plain decimal number of at most 20 digits, enough for any 64-bit value, is passed on to
  // the message. A file that is missing, empty or holds other text gives "unknown".
  if (pid.empty() || pid.size() > 20 || pid.find_first_not_of("0123456789") != std::string::npos) return "unknown";
  return pid;
}

Error lockedError(const fs::path& path) {
  return Error(ErrLocked, path.string() + " is held by process " + holderOf(path));
}

}  // namespace

Status writeAtomic(const fs::path& dst, std::string_view text, const AtomicWrite& how) {
  Disk& disk = how.disk ? *how.disk : realDisk();
  fs::path tmp = how.temp;
  // The suffix is added to the name itself, so conf.json becomes conf.json.tmp beside it. Staying
  // in one directory keeps the rename within one file system.
  if (tmp.empty()) tmp = fs::path(dst) += ".tmp";
  std::error_code ec;
  if (auto st = writeSynced(disk, tmp, text, how.mode); !st) {
    // The result of the removal is ignored so that the caller sees the error that stopped the
    // write.
    fs::remove(tmp, ec);
    return st;
  }
  if (auto st = disk.Rename(tmp, dst); !st) {
    fs::remove(tmp, ec);
    return st;
  }
  // A bare file name has an empty parent path, which means the current directory.
  fs::path dir = dst.parent_path();
  return disk.SyncDir(dir.empty() ? fs::path(".") : dir);
}

#ifdef _WIN32

Result<DirLock> DirLock::acquire(const fs::path& path) {
  HANDLE h = ::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("open " + path.string() + ": error " + std::to_string(::GetLastError()));
  // The locked byte lies far past the pid text, so others can still read who holds it.
  OVERLAPPED at{};
  // This is the upper half of a 64-bit offset, so the locked byte is at 0x40000000 * 2^32 = 2^62.
  at.OffsetHigh = 0x40000000;
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    ::CloseHandle(h);
    return fail(lockedError(path));
  }
  DirLock l;
  l.handle_ = h;
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
  DWORD n = 0;
  ::SetEndOfFile(h);
  ::WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &n, nullptr);
  ::SetEndOfFile(h);
  return l;
}

// Closing the handle drops the lock. The null left behind makes a second call do nothing.
void DirLock::release() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

DirLock::DirLock(DirLock&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }

DirLock& DirLock::operator=(DirLock&& o) noexcept {
  // Without this check, assigning a lock to itself would release it.
  if (this != &o) {
    release();
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

#else

// The file is changed only after the lock is won, so a refused caller leaves the holder's pid
// readable. The lock file itself is not removed on release.
Result<DirLock> DirLock::acquire(const fs::path& path) {
  // O_CLOEXEC matters for the lock as well: a program started by this process would otherwise
  // inherit the open file and keep it locked after release.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errnoError("open " + path.string(), errno));
  // flock, not fcntl: its lock belongs to this open file, so a second acquire in the
  // same process is refused as well, and closing another descriptor of the file
  // does not drop it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    // EWOULDBLOCK means another open file has the lock; other codes are real failures and keep
    // their system text.
    if (err == EWOULDBLOCK) return fail(lockedError(path));
    return fail(errnoError("lock " + path.string(), err));
  }
  DirLock l;
  l.fd_ = fd;
  // The pid is a courtesy for the refusal message: failing to write it keeps the lock.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first removes a longer old pid: writing 77 over 12345 would otherwise leave some of
  // its digits behind.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return l;
}

void DirLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The source gives up its descriptor, so just one object closes it and the lock survives the move.
DirLock::DirLock(DirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

DirLock& DirLock::operator=(DirLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

#endif

DirLock::~DirLock() { release(); }

}  // namespace kivo::files

// File-system helpers shared by the store, the configuration, the logs and the S3 API.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kivo::files {

// Creates dir and its missing parents with mode 0755; an existing directory is fine.
// Errors: "mkdir <path>: <reason>".
Status mkdirAll(const std::filesystem::path& dir);

// Makes the entries of dir durable: after a rename into it (or a file or directory
// created in it) returns, a power cut no longer undoes the rename. A no-op where
// directories cannot be synced (Windows, where the metadata journal covers it).
// Errors: "open <dir>: <reason>", "fsync <dir>: <reason>".
Status syncDir(const std::filesystem::path& dir);

// Makes the content of `files` and the entries of `dirs` durable together, for a writer
// with many of them ready at once (a batch of small received files). From kSyncWholeFrom
// paths on, and where the system offers it (Linux: syncfs), the file system they live on
// is synced in one call: one cache flush for the batch instead of one per path, at the
// price of also writing out whatever else is dirty there. Otherwise each file is fsynced
// and each directory synced. All paths must be on one file system.
// Errors: "<context>: <path>: <reason>".
inline constexpr std::size_t kSyncWholeFrom = 8;
Status syncMany(std::span<const std::filesystem::path> files, std::span<const std::filesystem::path> dirs,
                std::string_view context);

// The steps of writing a file that decide what a power cut keeps: a new directory entry,
// a file's content made durable, a rename, a directory's entries made durable. Writers
// that promise durability take them through a Disk, so that a test can stand in a disk
// that loses everything not yet synced at any step. The base class is the real disk.
//
// Thread-safety: called concurrently from every writing thread; the real disk keeps no
// state.
class Disk {
 public:
  virtual ~Disk() = default;
  // A file or directory was just created at path (its entry is not durable yet).
  virtual void Created(const std::filesystem::path& path);
  // fsync of an open file. Errors: "<context>: <reason>".
  virtual Status Fsync(int fd, const std::filesystem::path& path, std::string_view context);
  // rename(2): atomic, replacing an existing file at `to`. Errors: "rename <from> <to>: <reason>".
  virtual Status Rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // syncDir (below).
  virtual Status SyncDir(const std::filesystem::path& dir);
  // syncMany (above).
  virtual Status SyncMany(std::span<const std::filesystem::path> files, std::span<const std::filesystem::path> dirs,
                          std::string_view context);
};

// The real disk, shared by writers that are given no other.
Disk& realDisk();

struct AtomicWrite {
  unsigned mode = 0644;
  Disk* disk = nullptr;            // nullptr: the real disk
  std::filesystem::path temp = {};  // empty: dst + ".tmp"
};

// Replaces dst with text so that readers, a crash and a power cut see either the old
// file or the new one whole: writes the temp file (created with `mode`, also narrowed to
// it when a leftover temp file had another), fsyncs it, renames it over dst, then
// fsyncs the directory. When it returns ok the new content is durable. On failure the
// temp file is removed and dst is the old file (or, when only the directory sync
// failed, possibly the new one). Writers of one temp name must not overlap.
// Errors: "<op> <path>: <reason>" for op open, chmod, write, sync, close, rename.
Status writeAtomic(const std::filesystem::path& dst, std::string_view text, const AtomicWrite& how = {});

// The error kind of DirLock::acquire when another process holds the lock.
inline const ErrorKind ErrLocked{"locked"};

// An exclusive lock on one file, held by this process until the object is destroyed
// (or the process ends, however it ends: the system drops the lock with the process).
// The file names the holder's process id, so the refusal can say who holds it.
// Within one process a second acquire of the same file fails too.
//
// Thread-safety: a DirLock is owned by one thread; acquire may run on any.
class DirLock {
 public:
  // Creates path when missing and takes the lock without waiting, then writes this
  // process's id into the file. Errors: ErrLocked, "<path> is held by process <pid>"
  // (the pid as the file names it, "unknown" when unreadable); "open <path>: <reason>".
  static Result<DirLock> acquire(const std::filesystem::path& path);

  DirLock(DirLock&& o) noexcept;
  DirLock& operator=(DirLock&& o) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();

 private:
  DirLock() = default;
  void release();
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace kivo::files

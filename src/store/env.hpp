// Env: the store's access to the disk operations whose failure it must survive (every
// file creation, fsync, rename and directory sync of blobs, previews and multipart
// uploads goes through its files::Disk side), and to the physical time its clock reads.
//
// One object per Store (Options::env; empty means the real disk). Tests pass their own
// subclass to make an operation fail (a disk error) or to act at an awkward moment (a
// close in the middle of a cleanup), so several stores in one process never share one.
//
// Thread-safety: called from every thread that writes to the store, concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "core/files.hpp"

namespace kivo::store {

class Env : public files::Disk {
 public:
  // Makes renames and creations in dir durable (fsync of the directory). The default
  // passes the "sync dir" point first, then syncs.
  Status SyncDir(const std::filesystem::path& dir) override;
  // Makes files' contents and directories' entries durable together (files::syncMany).
  // The default passes the "sync many" point first (subject: the first directory).
  Status SyncMany(std::span<const std::filesystem::path> files, std::span<const std::filesystem::path> dirs,
                  std::string_view context) override;

  // A named point where a test can fail the operation under way or act; the real disk
  // passes every point. Points: "sync dir" (subject: the directory, before its fsync;
  // may run under the write lock), "apply failed" (subject: the blob path, after a
  // failed apply's transaction and before its cleanup; no store lock held), "assemble
  // read" (subject: the part file, before each read of a multipart completion; a test
  // stands in a slow disk here).
  virtual Status Fault(std::string_view point, const std::filesystem::path& subject);

  // The physical time the store's clock reads, in ms since the Unix epoch (the system
  // wall clock by default; tests pin it). Called under the clock's mutex.
  virtual std::int64_t NowMs();
};

}  // namespace kivo::store

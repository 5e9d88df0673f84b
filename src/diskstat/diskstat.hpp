// Volume and directory sizes for the storage usage report.
//
// Stat measures the volume that holds a path: its total size and the bytes available
// to the account the node runs under (quotas and reserved blocks respected), through
// statvfs on POSIX systems and GetDiskFreeSpaceExW on Windows. DirSize adds up the
// sizes of all non-directory entries under a directory tree; it never fails.
//
// Meter bundles the two so that callers can be given a fake in tests.
//
// Thread-safety: all functions may be called from any thread; they keep no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/error.hpp"

namespace kivo::diskstat {

struct VolumeSpace {
  std::uint64_t Total = 0;  // size of the volume in bytes
  std::uint64_t Free = 0;   // bytes available to the caller
};

// The volume holding `path`. Errors: the path contains a NUL character, or the system
// query fails (for example, the path does not exist).
Result<VolumeSpace> Stat(const std::filesystem::path& path);

// The sum of the sizes (when greater than 0) of every entry under `root` that is not a
// directory, walking depth first. Links are not followed into other directories (a
// link counts with its own size), except that `root` itself may be a link to the
// directory to measure. Unreadable entries and directories are skipped; a missing root
// gives 0.
std::uint64_t DirSize(const std::filesystem::path& root);

struct Meter {
  std::function<Result<VolumeSpace>(const std::filesystem::path&)> stat = Stat;
  std::function<std::uint64_t(const std::filesystem::path&)> dirSize = DirSize;
};

}  // namespace kivo::diskstat

#include "core/files.hpp"

#include <cerrno>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kivo::files {

namespace fs = std::filesystem;

Status mkdirAll(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return ok();
#ifdef _WIN32
  fs::create_directories(dir, ec);
  if (ec) return fail("mkdir " + dir.string() + ": " + ec.message());
  return ok();
#else
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto st = mkdirAll(parent); !st) return st;
  }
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
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(errnoError("fsync " + dir.string(), err));
  return ok();
#endif
}

}  // namespace kivo::files

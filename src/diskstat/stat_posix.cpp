#include <sys/statvfs.h>

#include <cerrno>
#include <string>

#include "diskstat/diskstat.hpp"

namespace kivo::diskstat {

Result<VolumeSpace> Stat(const std::filesystem::path& path) {
  const std::string& p = path.native();
  if (p.find('\0') != std::string::npos) return fail("diskstat: path contains a NUL character");
  struct statvfs st {};
  int rc;
  do {
    rc = ::statvfs(p.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(errnoError("statvfs " + p, errno));
  // f_bavail, not f_bfree: blocks reserved for the superuser are not ours to use.
  std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return VolumeSpace{static_cast<std::uint64_t>(st.f_blocks) * unit, static_cast<std::uint64_t>(st.f_bavail) * unit};
}

}  // namespace kivo::diskstat

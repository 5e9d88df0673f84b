#include <system_error>
#include <vector>

#include "diskstat/diskstat.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kivo::diskstat {

namespace fs = std::filesystem;

namespace {

// The size of a non-directory entry as the entry itself (a link is not followed), or 0
// when it cannot be read.
std::uint64_t entrySize(const fs::directory_entry& e) {
#ifdef _WIN32
  std::error_code ec;
  if (!e.is_regular_file(ec) || ec || e.is_symlink(ec)) return 0;
  auto n = e.file_size(ec);
  return ec ? 0 : n;
#else
  struct stat st {};
  if (::lstat(e.path().c_str(), &st) != 0 || st.st_size <= 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
#endif
}

}  // namespace

std::uint64_t DirSize(const fs::path& root) {
  std::error_code ec;
  // The root may be a link to the real data directory (a data directory moved to
  // another disk); below it links are not followed.
  if (!fs::is_directory(root, ec)) {
    if (ec || !fs::exists(fs::symlink_status(root, ec))) return 0;
    fs::directory_entry e(root, ec);
    return ec ? 0 : entrySize(e);
  }
  std::uint64_t total = 0;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::vector<fs::path> subdirs;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::directory_entry& e = *it;
      std::error_code tec;
      fs::file_status st = e.symlink_status(tec);
      if (tec) continue;
      if (fs::is_directory(st)) {
        subdirs.push_back(e.path());
      } else {
        total += entrySize(e);
      }
    }
    ec.clear();  // an unreadable directory is skipped
    // Depth first, in directory order.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
  }
  return total;
}

}  // namespace kivo::diskstat

/*
 * Appends lines to a log file and moves it aside under a time-stamped name once the next line
 * would not fit. write() drives this under mu_: it opens the file when fd_ is -1, rotates and
 * reopens if needed, then loops until the whole line is out. The Locked methods expect mu_ to be
 * held already. size_ is loaded at each open and then counted in memory.
 */
#include "logging/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kivo::logging {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// _O_BINARY keeps line feeds from becoming CR LF, so size_ matches the bytes on disk.
int openAppend(const fs::path& p) { return ::_wopen(p.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE); }
long long writeSome(int fd, const char* data, size_t n) { return ::_write(fd, data, static_cast<unsigned>(n)); }
void closeFd(int fd) { ::_close(fd); }
#else
// The mode applies only on creation; O_CLOEXEC keeps the descriptor out of programs this process
// executes.
int openAppend(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); }
long long writeSome(int fd, const char* data, size_t n) { return ::write(fd, data, n); }
void closeFd(int fd) { ::close(fd); }
#endif

// Splits "kivo-node.log" into "kivo-node" and ".log".
std::pair<std::string, std::string> splitExt(const std::string& name) {
  auto dot = name.rfind('.');
  // A name whose only dot comes first, such as ".log", counts as all stem.
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// True when file is <stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>.
bool isBackupOf(const std::string& file, const std::string& stem, const std::string& ext) {
  static const std::string shape = "dddd-dd-ddTdd-dd-dd.ddd";
  // Checked first because the compares and indexing below rely on it; for "kivo-node.log" the
  // length must be 9 + 1 + 23 + 4 = 37.
  if (file.size() != stem.size() + 1 + shape.size() + ext.size()) return false;
  if (file.compare(0, stem.size(), stem) != 0 || file[stem.size()] != '-') return false;
  if (file.compare(file.size() - ext.size(), ext.size(), ext) != 0) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    char c = file[stem.size() + 1 + i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  return true;
}

}  // namespace

RotatingFile::RotatingFile(fs::path dir, std::string name, std::uint64_t maxBytes, int maxBackups)
    : dir_(std::move(dir)), name_(std::move(name)), path_(dir_ / name_), maxBytes_(maxBytes), maxBackups_(maxBackups) {}

RotatingFile::~RotatingFile() { close(); }

std::string RotatingFile::backupName(const std::string& name, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Times before 1970 leave a negative remainder: -1 ms becomes second -1 with fraction 999.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  auto [stem, ext] = splitExt(name);
  return stem + "-" + buf + ext;
}

bool RotatingFile::openLocked() {
  fd_ = openAppend(path_);
  if (fd_ < 0) return false;
  std::error_code ec;
  auto sz = fs::file_size(path_, ec);
  size_ = ec ? 0 : sz;
  return true;
}

void RotatingFile::rotateLocked() {
  if (fd_ >= 0) {
    // The descriptor would follow the renamed file, so later lines would land in the backup;
    // Windows would also refuse the rename.
    closeFd(fd_);
    fd_ = -1;
  }
  // Two rotations within one millisecond would share a backup name and the second
  // rename would replace the first backup; keep rotation times strictly increasing.
  std::chrono::system_clock::time_point now =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  // This also covers a clock that was set back.
  if (now <= lastRotation_) now = lastRotation_ + std::chrono::milliseconds(1);
  std::error_code ec;
  // A backup of an earlier process may already carry this name.
  for (int i = 0; i < 1000 && fs::exists(dir_ / backupName(name_, now), ec); ++i) now += std::chrono::milliseconds(1);
  lastRotation_ = now;
  fs::rename(path_, dir_ / backupName(name_, now), ec);
  // On a failed rename the new records go on being appended to the old file.
  removeOldBackupsLocked();
}

void RotatingFile::removeOldBackupsLocked() {
  auto [stem, ext] = splitExt(name_);
  std::vector<std::string> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string f = it->path().filename().string();
    if (isBackupOf(f, stem, ext)) backups.push_back(f);
  }
  if (static_cast<int>(backups.size()) <= maxBackups_) return;
  // The fixed-width UTC time makes name order the rotation order.
  std::sort(backups.begin(), backups.end());
  // The early return above keeps this unsigned subtraction from wrapping; 7 backups with a limit
  // of 5 drop the first 2.
  size_t drop = backups.size() - static_cast<size_t>(maxBackups_);
  for (size_t i = 0; i < drop; ++i) fs::remove(dir_ / backups[i], ec);
}

bool RotatingFile::write(const std::string& line) {
  std::lock_guard lk(mu_);
  if (fd_ < 0 && !openLocked()) return false;
  // An empty file is never rotated, which lets an overlong line through. Reaching maxBytes_
  // exactly still fits: with a limit of 100 and 90 bytes written, 10 more stay and 11 rotate.
  if (size_ > 0 && size_ + line.size() > maxBytes_) {
    rotateLocked();
    if (!openLocked()) return false;
  }
  size_t off = 0;
  while (off < line.size()) {
    long long n = writeSome(fd_, line.data() + off, line.size() - off);
    if (n < 0) {
      // Interrupted before any byte went out, so the same offset is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Harmless when repeated; size_ may go stale here because openLocked() reloads it.
void RotatingFile::close() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) {
    closeFd(fd_);
    fd_ = -1;
  }
}

}  // namespace kivo::logging

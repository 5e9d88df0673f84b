// A size-rotated log file.
//
// RotatingFile appends whole lines to <dir>/<name>. The file is opened (for appending,
// created when missing) on the first line after construction or close(). When a line
// would make the file exceed maxBytes, the file is renamed to a backup named
// <stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext> (the rotation time in UTC) and a new file is
// started; only the newest maxBackups backups are kept. A line longer than maxBytes is
// written alone into a fresh file rather than dropped.
//
// Thread-safety: all members may be called from any thread; one mutex serialises them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "logging/log.hpp"
#include "logging/sink.hpp"

namespace kivo::logging {

inline constexpr std::uint64_t maxLogFileBytes = 1024 * 1024;  // 1 MiB
inline constexpr int maxLogBackups = 5;
inline constexpr const char* logFileName = "kivo-node.log";

class RotatingFile : public Sink, public Closer {
 public:
  RotatingFile(std::filesystem::path dir, std::string name, std::uint64_t maxBytes, int maxBackups);
  ~RotatingFile() override;

  bool write(const std::string& line) override;
  void close() override;

  const std::filesystem::path& path() const { return path_; }

  // The backup file name for a rotation at time t (UTC).
  static std::string backupName(const std::string& name, std::chrono::system_clock::time_point t);

 private:
  bool openLocked();
  void rotateLocked();
  void removeOldBackupsLocked();

  const std::filesystem::path dir_;
  const std::string name_;
  const std::filesystem::path path_;
  const std::uint64_t maxBytes_;
  const int maxBackups_;

  std::mutex mu_;
  int fd_ = -1;             // guarded by mu_
  std::uint64_t size_ = 0;  // guarded by mu_
  std::chrono::system_clock::time_point lastRotation_{};  // guarded by mu_
};

}  // namespace kivo::logging

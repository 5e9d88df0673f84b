#include <sys/stat.h>

#include <cerrno>

#include "logging/rotating_file.hpp"
#include "logging/sink.hpp"

namespace kivo::logging {

namespace fs = std::filesystem;

namespace {

// Creates dir and its missing parents with mode 0755.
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

}  // namespace

Result<std::shared_ptr<Closer>> Setup(const fs::path& dataDir, Level level) {
  fs::path dir = dataDir / "logs";
  if (auto st = mkdirAll(dir); !st) return fail(st.error());
  auto file = std::make_shared<RotatingFile>(dir, logFileName, maxLogFileBytes, maxLogBackups);
  install(std::make_shared<Logger>(level, std::vector<std::shared_ptr<Sink>>{stderrSink(), file}));
  return std::shared_ptr<Closer>(file);
}

}  // namespace kivo::logging

/*
 * Builds the standard-error and file logger, installing it only once the log directory exists.
 */
#include <sys/stat.h>

#include <cerrno>

#include "core/files.hpp"
#include "logging/rotating_file.hpp"
#include "logging/sink.hpp"

namespace kivo::logging {

namespace fs = std::filesystem;

namespace {

using files::mkdirAll;

}  // namespace

Result<std::shared_ptr<Closer>> Setup(const fs::path& dataDir, Level level) {
  fs::path dir = dataDir / "logs";
  if (auto st = mkdirAll(dir); !st) return fail(st.error());
  auto file = std::make_shared<RotatingFile>(dir, logFileName, maxLogFileBytes, maxLogBackups);
  install(std::make_shared<Logger>(level, std::vector<std::shared_ptr<Sink>>{stderrSink(), file}));
  // The logger shares this object, and its file is opened by the first record, not here.
  return std::shared_ptr<Closer>(file);
}

}  // namespace kivo::logging

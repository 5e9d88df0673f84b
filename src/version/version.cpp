/*
 * Finds the program's version text in a file and keeps it for the life of the process. The file
 * named by the environment is tried first, then VERSION files from the program's directory
 * upwards, then from the working directory upwards. Each step reports failure as an empty string,
 * which sends the search on to the next, and unknownVersion is the last resort.
 */
#include "version/version.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kivo::version {

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::optional<fs::path> programDir() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A result equal to the buffer size means the path was cut short, so it is rejected like a
  // failure.
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  return fs::path(buf).parent_path();
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
#endif
}

}  // namespace

std::string readIfExists(const fs::path& path) {
  if (path.empty()) return "";
  std::error_code ec;
  // With the error code, a missing or unreadable path gives false instead of throwing.
  if (!fs::is_regular_file(path, ec)) return "";
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return "";
  return trim(ss.str());
}

std::string searchUp(const fs::path& start) {
  std::error_code ec;
  fs::path dir = fs::absolute(start, ec);
  if (ec) dir = start;
  // The start directory counts as the first of the searchDepth levels.
  for (int i = 0; i < searchDepth; ++i) {
    if (std::string v = readIfExists(dir / "VERSION"); !v.empty()) return v;
    fs::path parent = dir.parent_path();
    // The root is its own parent, while a relative path runs out to an empty one.
    if (parent == dir || parent.empty()) break;  // the root
    dir = parent;
  }
  return "";
}

std::string find(const std::optional<fs::path>& progDir, const std::optional<fs::path>& cwd) {
  if (const char* env = std::getenv("KIVO_VERSION_FILE")) {
    // A missing or blank file here does not end the search.
    if (std::string v = readIfExists(env); !v.empty()) return v;
  }
  if (progDir && !progDir->empty()) {
    if (std::string v = searchUp(*progDir); !v.empty()) return v;
  }
  if (cwd && !cwd->empty()) {
    if (std::string v = searchUp(*cwd); !v.empty()) return v;
  }
  return unknownVersion;
}

std::string find() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return find(programDir(), ec ? std::nullopt : std::optional<fs::path>(cwd));
}

std::string Get() {
  // A function-local static: the first caller computes it, concurrent callers wait.
  static const std::string version = find();
  return version;
}

}  // namespace kivo::version

// The build version of the running program.
//
// Get finds the version on its first call and returns the same text for the life of
// the process: the content of the file named by KIVO_VERSION_FILE; else the first
// VERSION file in the program's directory or up to seven directories above it; else
// the same search from the current directory; else "unknown". Contents are trimmed of
// surrounding white space, and blank files count as absent.
//
// Thread-safety: Get may be called from any thread; concurrent first calls wait for
// one lookup.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kivo::version {

inline constexpr int searchDepth = 8;  // directories looked at by searchUp
inline constexpr const char* unknownVersion = "unknown";

// The cached build version.
std::string Get();

// One lookup with the process's environment, program directory and current directory.
std::string find();
// The lookup with the program directory and current directory given (for tests);
// programDir is empty when the program's path is unknown.
std::string find(const std::optional<std::filesystem::path>& programDir,
                 const std::optional<std::filesystem::path>& cwd);
// The trimmed content of the first non-blank VERSION file in start and its parents,
// at most searchDepth directories; empty when there is none.
std::string searchUp(const std::filesystem::path& start);
// The trimmed content of the file at path; empty for an empty path, a missing or
// unreadable file, or blank content.
std::string readIfExists(const std::filesystem::path& path);

}  // namespace kivo::version

// File-system helpers shared by the store, the configuration, the logs and the S3 API.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace kivo::files {

// Creates dir and its missing parents with mode 0755; an existing directory is fine.
// Errors: "mkdir <path>: <reason>".
Status mkdirAll(const std::filesystem::path& dir);

// Makes the entries of dir durable: after a rename into it (or a file or directory
// created in it) returns, a power cut no longer undoes the rename. A no-op where
// directories cannot be synced (Windows, where the metadata journal covers it).
// Errors: "open <dir>: <reason>", "fsync <dir>: <reason>".
Status syncDir(const std::filesystem::path& dir);

}  // namespace kivo::files

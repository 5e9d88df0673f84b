// The node's rule for bucket names, the same for both APIs: 1 to 128 bytes of Latin
// letters, digits, '.', '_' and '-', and not "." or "..", which clients and proxies
// resolve away as path segments, so such a bucket could never be addressed.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivo::store {

inline constexpr std::size_t maxBucketNameLen = 128;

// ^[A-Za-z0-9._-]{1,128}$, except "." and "..".
inline bool validBucketName(std::string_view name) {
  if (name.empty() || name.size() > maxBucketNameLen || name == "." || name == "..") return false;
  for (char c : name) {
    bool okChar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
    if (!okChar) return false;
  }
  return true;
}

}  // namespace kivo::store

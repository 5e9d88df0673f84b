// The byte-range grammar of object reads: one range of the "bytes" unit.
//
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo::s3 {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t end = 0;  // inclusive
  std::int64_t length() const { return end - start + 1; }
};

// Parses a Range header against an object of `size` bytes: "bytes=a-b", "bytes=a-" or
// "bytes=-n". Several ranges, other units, malformed numbers and unsatisfiable ranges
// give nullopt; the end is clamped to size - 1.
std::optional<ByteRange> ParseByteRange(std::string_view header, std::int64_t size);

}  // namespace kivo::s3

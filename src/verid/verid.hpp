// Version identifiers.
//
// An id is 16 bytes written as 32 lowercase hex characters: a 48-bit millisecond
// time (big-endian) followed by 80 random bits. Within one process ids increase
// strictly in text order, also when the wall clock steps back (the random part then
// counts up from the previous id). The first two characters name the id's shard,
// which decides the blob directory and the anti-entropy grouping.
//
// Thread-safety: New takes the process-wide generator mutex; Valid and Shard are pure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::verid {

// A new id from the current wall-clock time (read directly, not through hlc::physicalNow).
std::string New();

// True when `id` is exactly 32 hex digits (either letter case).
bool Valid(std::string_view id);

// The first two characters of `id`, or "00" when it is shorter than two characters.
std::string Shard(std::string_view id);

namespace detail {
// New() at a given millisecond time (tests).
std::string NewAt(std::uint64_t ms);
// Replaces the generator state (tests).
void SetState(std::uint64_t lastMs, const std::array<std::uint8_t, 10>& lastRand);
}  // namespace detail

}  // namespace kivo::verid

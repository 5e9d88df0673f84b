// The fingerprint of a version id, shared by the range summaries (ranges.cpp), the
// SQL functions that keep the per-prefix cells (sqlite.cpp) and their tests.
//
// An id's fingerprint is the first 8 bytes of SHA-256(id) read as a big-endian number;
// a run of ids is summed up by the sum of their fingerprints modulo 2^64. SQLite holds
// such a sum as a signed 64-bit integer with the same bits (its own integer arithmetic
// would turn an overflowing sum into a floating-point number, hence the functions).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::store {

std::uint64_t idFingerprint(std::string_view id);

// The bits of a sum as SQLite stores them, and back.
inline std::int64_t fingerprintToSQL(std::uint64_t v) { return static_cast<std::int64_t>(v); }
inline std::uint64_t fingerprintFromSQL(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// A sum written as 16 lowercase hex digits, as peers exchange it.
std::string fingerprintHex(std::uint64_t sum);

}  // namespace kivo::store

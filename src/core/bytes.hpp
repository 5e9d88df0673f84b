// Byte helpers: lowercase hex, hex checks, base64 and the system's cryptographic random source.
//
// Thread-safety: stateless functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kivo::bytes {

// The bytes as lowercase hex, high nibble first.
std::string hexLower(std::string_view raw);

// Lower-case hex to bytes; nothing for an odd length or any other character.
std::optional<std::string> hexDecode(std::string_view hex);

// True when s is exactly n characters of 0-9 a-f.
bool isLowerHex(std::string_view s, std::size_t n);

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string base64Encode(std::string_view raw);
// Strict: the standard alphabet, padding to a multiple of 4, zero bits under the
// padding; anything else is nullopt.
std::optional<std::string> base64Decode(std::string_view text);

// n bytes from the operating system's cryptographic random source.
Result<std::string> random(std::size_t n);
// n such bytes as 2n lowercase hex characters (names of temporary files and uploads).
Result<std::string> randomHex(std::size_t n);

// A random (version 4, RFC 4122 variant) UUID in its lowercase 36-character form.
// Errors: the random source's own error text.
Result<std::string> uuidV4();

}  // namespace kivo::bytes

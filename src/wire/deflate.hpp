// zlib compression of frame payloads that repeat themselves (a batch of version
// records names the same members, bucket and author in every record).
//
// Thread-safety: stateless functions.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kivo::wire {

// The zlib stream of text. A payload of n bytes compresses to at most n plus a few
// bytes per 16 KiB block (compressBound).
std::string deflate(std::string_view text);

// The text of a zlib stream. A peer's frame decides what this inflates, so the output
// stops at maxOut bytes. Errors: "wire: bad compressed payload", "wire: compressed
// payload too large".
Result<std::string> inflate(std::span<const std::uint8_t> stream, std::size_t maxOut);

}  // namespace kivo::wire

// UTF-8 reading and JSON string writing shared by the log, the HTTP responses and
// the UI events, so every place that writes user text (object keys, bucket names)
// treats damaged UTF-8 the same way.
//
// Thread-safety: stateless functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::text {

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0 when the bytes
// there are not valid UTF-8 (bad lead or continuation, overlong form, surrogate,
// beyond U+10FFFF, cut off by the end of s).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

// The code point of the valid sequence of length n at s[i] (n from utf8SequenceLength).
std::uint32_t decodeUtf8At(std::string_view s, std::size_t i, std::size_t n);

// Appends s as a quoted JSON string the way web-safe JSON encoders write it: <, > and
// & as \u escapes, U+2028/U+2029 escaped for JavaScript, every invalid byte as \ufffd.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace kivo::text

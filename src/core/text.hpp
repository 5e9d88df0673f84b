// UTF-8 reading, white-space trimming, quoting for error texts and JSON string
// writing shared by the log, the HTTP responses, the UI events and the error
// messages, so every place that handles outside text (object keys, bucket names,
// node ids, URLs) treats white space and damaged UTF-8 the same way.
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

// Whether all of s is valid UTF-8.
bool validUTF8(std::string_view s);

// The code point of the valid sequence of length n at s[i] (n from utf8SequenceLength).
std::uint32_t decodeUtf8At(std::string_view s, std::size_t i, std::size_t n);

// s with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD, so
// stored or outside bytes never make a JSON document invalid.
std::string toValidUTF8(std::string_view s);

// s with ASCII letters lower-cased (names, header values and hex digits; never text a
// user reads).
std::string asciiLower(std::string_view s);

// Whether a and b are equal with ASCII letters compared case-insensitively (header
// names, tokens, URL schemes and hosts).
bool equalsFold(std::string_view a, std::string_view b);

// The HTTP date of a time in milliseconds since the Unix epoch (UTC, seconds cut off):
// "Mon, 02 Jan 2006 15:04:05 GMT", the same in every locale.
std::string httpDate(std::int64_t unixMs);

// Appends s as a quoted JSON string the way web-safe JSON encoders write it: <, > and
// & as \u escapes, U+2028/U+2029 escaped for JavaScript, every invalid byte as \ufffd.
void appendJSONString(std::string& out, std::string_view s);

// Unicode white space (the White_Space property): ASCII space, \t \n \v \f \r, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpace(std::uint32_t cp);

// s without the Unicode white space at both ends. Damaged UTF-8 is never white space.
std::string_view trimSpace(std::string_view s);

// Whether a code point is shown as it is inside quoted text: letters, marks, numbers,
// punctuation, symbols and the ASCII space; not controls, format characters, other
// separators, private use, surrogates or non-characters.
bool printable(std::uint32_t cp);

// Appends s in double quotes with backslash escapes: printable characters as they
// are; \a \b \f \n \r \t \v \\ \" by name; other ASCII and every byte that is not
// valid UTF-8 as \xNN; other non-printable characters as \uNNNN or \UNNNNNNNN.
// Error texts use it to show outside values unambiguously.
void appendGoQuoted(std::string& out, std::string_view s);

// The text appendGoQuoted appends.
std::string goQuoted(std::string_view s);

}  // namespace kivo::text

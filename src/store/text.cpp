// Small text helpers of the store: Unicode lowercasing for search, LIKE escaping,
// timestamps.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <ctime>

#include "store/internal.hpp"

namespace kivo::store {

// Decodes one code point at a time and maps each on its own through ICU's single-character
// lowercase, so the result may differ in byte length from the input.
std::string lowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      char c = static_cast<char>(s[i]);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      ++i;
      continue;
    }
    int32_t start = i;
    UChar32 cp;
    // Moves i past the whole sequence, or past the ill-formed bytes with cp negative, so the loop
    // advances either way.
    U8_NEXT(s, i, n, cp);
    if (cp < 0) {
      // Not well-formed UTF-8: keep the bytes as they are.
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    UChar32 lo = u_tolower(cp);
    uint8_t buf[4];
    int32_t k = 0;
    // Writes without a bounds check; four bytes hold the longest UTF-8 encoding of one code point.
    U8_APPEND_UNSAFE(buf, k, lo);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(k));
  }
  return out;
}

// The needle must already be lowercased as lowerUnicode does it: only hay is folded here, so a
// capital left in the needle cannot match.
bool containsLowered(std::string_view hay, std::string_view loweredNeedle) {
  if (loweredNeedle.empty()) return true;
  bool ascii = true;
  for (char c : hay) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // An ASCII needle can still match here: the Kelvin sign U+212A lowercases to a plain k.
  if (!ascii) return lowerUnicode(hay).find(loweredNeedle) != std::string::npos;
  // ASCII text lowercases to ASCII byte by byte: search without building a copy.
  if (loweredNeedle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + loweredNeedle.size() <= hay.size(); ++i) {
    std::size_t j = 0;
    while (j < loweredNeedle.size()) {
      char h = hay[i + j];
      if (h >= 'A' && h <= 'Z') h = static_cast<char>(h + 32);
      if (h != loweredNeedle[j]) break;
      ++j;
    }
    if (j == loweredNeedle.size()) return true;
  }
  return false;
}

bool icontains(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  return containsLowered(hay, lowerUnicode(needle));
}

// SQLite's LIKE has no default escape character, so the query must name the backslash in an ESCAPE
// clause. Example: a_b% becomes a\_b\%.
std::string escapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string rfc3339(std::int64_t unixMs) {
  // Whole seconds only: 1999 ms gives 1, printed as 1970-01-01T00:00:01Z.
  std::time_t t = static_cast<std::time_t>(unixMs / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace kivo::store

namespace kivo::store {

}  // namespace kivo::store

/*
 * Turns a Range header into inclusive offsets within the object: the set after the unit is split
 * at its first dash, each side present is read as a strict decimal, and the result is checked
 * against the size.
 */
#include "s3/range.hpp"

#include <algorithm>
#include <charconv>

namespace kivo::s3 {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal 64-bit integer with an optional leading "+".
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a minus itself, so "+-5" would pass once the plus is stripped; the front
  // test refuses it, and the pointer test refuses trailing text as in "5x".
  if (ec != std::errc{} || p != s.data() + s.size() || s.front() == '-') return std::nullopt;
  return v;
}

}  // namespace

std::optional<ByteRange> ParseByteRange(std::string_view header, std::int64_t size) {
  std::string_view h = trimSpace(header);
  constexpr std::string_view kUnit = "bytes=";
  if (!h.starts_with(kUnit)) return std::nullopt;
  std::string_view set = h.substr(kUnit.size());
  if (set.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = set.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first = set.substr(0, dash), second = set.substr(dash + 1);
  std::int64_t start = 0, end = 0;
  if (!first.empty()) {
    auto s = parseDecimal(first);
    if (!s) return std::nullopt;
    start = *s;
    if (second.empty()) {
      end = size - 1;
    } else {
      auto e = parseDecimal(second);
      if (!e) return std::nullopt;
      end = *e;
    }
  } else {
    auto n = parseDecimal(second);
    if (!n || *n <= 0) return std::nullopt;
    // With size 100, "-30" gives 70 to 99, and "-500" is held at 0, giving the whole object.
    start = std::max<std::int64_t>(size - *n, 0);
    end = size - 1;
  }
  // An empty object always ends here: with size 0, "bytes=-5" gives end -1, below start 0.
  if (start < 0 || end < start || start >= size) return std::nullopt;
  return ByteRange{start, std::min(end, size - 1)};
}

}  // namespace kivo::s3

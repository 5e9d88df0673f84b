/*
 * Checks, decodes, trims, quotes and compares text as UTF-8 bytes, and formats HTTP dates. Most of
 * the UTF-8 work rests on one pair of functions: the first validates the sequence at an offset and
 * gives its length, the second decodes it and relies on that length. Loops step by the length and
 * treat 0 as one bad byte, so they always advance; each caller decides whether a bad byte is
 * refused, replaced or escaped.
 */
#include "core/text.hpp"

#include <chrono>
#include <cstdio>

namespace kivo::text {

// Returns 0 for a malformed or cut-off sequence. i must be below s.size(), as the first byte is
// read unchecked. The lead byte gives the length and the top bits, and each continuation byte adds
// six more: E2 82 AC goes 0x2, 0x82, 0x20AC and returns 3.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses values that a shorter form could hold (C0 80 would decode to 0), values above the
  // Unicode range, and surrogates such as ED A0 80, which decodes to 0xD800.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Checks nothing itself: n must be the non-zero length that utf8SequenceLength gave for the same
// offset.
std::uint32_t decodeUtf8At(std::string_view s, std::size_t i, std::size_t n) {
  auto c = static_cast<unsigned char>(s[i]);
  if (n == 1) return c;
  std::uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t n = utf8SequenceLength(s, i)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // These three bytes are U+FFFD. Each bad byte gets its own, and scanning resumes at the very
      // next byte, so a valid character after it is kept. The output can thus outgrow the reserved
      // size.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Appends s as a quoted JSON string that is valid UTF-8 whatever the input: valid characters are
// copied or escaped, and each malformed byte becomes an escaped U+FFFD.
void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::uint32_t cp = decodeUtf8At(s, i, n);
    // U+2028 and U+2029 end lines in JavaScript source.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

bool isSpace(std::uint32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Byte length of the white-space character that starts s, 0 when there is none.
std::size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t n = utf8SequenceLength(s, 0);
  // A malformed start has length 0 and so counts as no space, which ends the trimming there.
  return n != 0 && isSpace(decodeUtf8At(s, 0, n)) ? n : 0;
}

// Byte length of the white-space character that ends s, 0 when there is none.
std::size_t spaceAtBack(std::string_view s) {
  // A character is at most 4 bytes: try the starts that would end exactly at the end.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    std::size_t at = s.size() - len;
    // Walks back to the lead byte. For a text ending in E3 80 80, lengths 1 and 2 land on
    // continuation bytes, and length 3 finds U+3000 and returns 3.
    if (len < 4 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) continue;  // continuation byte
    std::size_t n = utf8SequenceLength(s, at);
    // The sequence must fill the tail exactly; a stray continuation byte after a complete
    // character gives a different length and is not trimmed.
    return n == len && isSpace(decodeUtf8At(s, at, n)) ? len : 0;
  }
  return 0;
}

void appendHex(std::string& out, const char* prefix, std::uint32_t v, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out += prefix;
  // Goes from the highest nibble down and pads with zeros: 7 with 2 digits gives 07. Bits above
  // the requested digits are dropped, so callers choose a width that fits the value.
  for (int d = digits - 1; d >= 0; --d) out.push_back(hex[(v >> (4 * d)) & 0xF]);
}

}  // namespace

// The result is a view into the caller's text, valid only as long as that is. Text of nothing but
// white space ends up empty.
std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (std::size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

// Decides which characters appendGoQuoted copies unchanged. It works by exclusion, so a code point
// in none of the ranges below counts as printable, even an unassigned one.
bool printable(std::uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  // Separators other than the ASCII space.
  if (cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
      cp == 0x202F || cp == 0x205F || cp == 0x3000)
    return false;
  // Format characters.
  if (cp == 0xAD || (cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F || cp == 0x180E)
    return false;
  // Zero-width characters, direction marks and the byte order mark are invisible or reorder the
  // text around them, so they are shown as escapes.
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
      (cp >= 0x2066 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB))
    return false;
  if (cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F)) return false;
  // Private use and non-characters.
  if ((cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE ||
      cp >= 0xF0000)
    return false;
  return cp <= 0x10FFFF;
}

void appendGoQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      // Unlike the JSON form, this keeps the value of a malformed byte: FF is written as \xff.
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    std::uint32_t cp = decodeUtf8At(s, i, n);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) out.append(s.substr(i, n));
        else if (cp < 0x80) appendHex(out, "\\x", cp, 2);
        else if (cp < 0x10000) appendHex(out, "\\u", cp, 4);
        else appendHex(out, "\\U", cp, 8);
    }
    i += n;
  }
  out.push_back('"');
}

std::string goQuoted(std::string_view s) {
  std::string out;
  // The two extra bytes are for the quotes; escapes can still make the string grow.
  out.reserve(s.size() + 2);
  appendGoQuoted(out, s);
  return out;
}

// Folds only the ASCII letters; bytes of other characters must match exactly. Comparing sizes
// first is sound because this folding never changes a length.
bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Upper and lower case ASCII letters lie 32 apart: A is 65 and a is 97.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Formats milliseconds since the Unix epoch in UTC. The names come from fixed tables rather than
// the locale, because HTTP dates are always in English.
std::string httpDate(std::int64_t unixMs) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_time<milliseconds> t{milliseconds{unixMs}};
  // floor rounds towards the past, which keeps the time of day non-negative before 1970: -1 ms
  // falls on Wed, 31 Dec 1969 at 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  char buf[64];
  // c_encoding counts from Sunday as 0, matching kDays, while months count from 1 and need the
  // subtraction.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday{day}.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace kivo::text

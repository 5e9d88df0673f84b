/*
 * Stores header fields and query parameters as ordered lists of pairs, and converts text to and
 * from percent-encoding. Lookups scan from the front, so the first match wins and duplicates keep
 * their insertion order. Names given to set and add go through canonicalHeaderName while setExact
 * stores them untouched; either way they match without regard to case, whereas query keys match
 * byte for byte. Query::parse and unescapePath share one decoder and differ in how they treat '+'.
 */
#include "http/headers.hpp"

#include <algorithm>

namespace kivo::http {

namespace {

// The unsigned parameter keeps bytes from 0x80 up above 'z' after the case fold, so they are
// rejected: 0xC1 | 0x20 is 0xE1.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plusIsSpace` for query components.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%4" has size 2, so 0 + 2 >= 2 fails it, while
      // "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits, so decoded output is not decoded again: "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // A letter after '-' starts a new word: "x-AMZ-id" becomes "X-Amz-Id".
    upper = c == '-';
  }
  return out;
}

void Headers::set(std::string_view name, std::string_view value) { setExact(canonicalHeaderName(name), value); }

void Headers::setExact(std::string_view name, std::string_view value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return equalsFold(e.first, name); });
  if (it == entries_.end()) {
    entries_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->first.assign(name);
  it->second.assign(value);
  // The first match keeps its place in the order, and stepping past it spares it from the erase.
  // With A:1, B:2, a:3, setting a to 9 leaves a:9, B:2.
  ++it;
  entries_.erase(std::remove_if(it, entries_.end(), [&](const Entry& e) { return equalsFold(e.first, name); }),
                 entries_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  entries_.emplace_back(canonicalHeaderName(name), std::string(value));
}

void Headers::del(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return equalsFold(e.first, name); }),
                 entries_.end());
}

std::string Headers::get(std::string_view name) const {
  for (const auto& e : entries_)
    if (equalsFold(e.first, name)) return e.second;
  // Absent and empty look the same here; has tells them apart.
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& e : entries_)
    if (equalsFold(e.first, name)) return true;
  return false;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (equalsFold(e.first, name)) out.push_back(e.second);
  return out;
}

Query Query::parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // The first '=' ends the key, so "k=a=b" has the value "a=b".
    size_t eq = part.find('=');
    // Splitting comes before decoding, so an escaped separator stays data: "a%3Db=c" gives key
    // "a=b" and value "c".
    auto key = unescape(part.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::optional<std::string>("") : unescape(part.substr(eq + 1), true);
    if (!key || !value) continue;
    q.add(std::move(*key), std::move(*value));
  }
  return q;
}

bool Query::has(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.first == name) return true;
  return false;
}

std::string Query::get(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.first == name) return e.second;
  return {};
}

std::vector<std::string> Query::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (e.first == name) out.push_back(e.second);
  return out;
}

std::optional<std::string> unescapePath(std::string_view s) { return unescape(s, false); }

// Expects a decoded path: '%' is itself escaped, so passing "%20" yields "%2520".
std::string escapePath(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '/' || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' ||
                c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits come first: a space, 0x20, becomes "%20". c is unsigned, so both
      // indexes stay within 0 to 15.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace kivo::http

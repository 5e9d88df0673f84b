/*
 * Turns the XML body of an S3 request into typed request data, or into a malformed-XML error. A
 * recursive-descent parser moves one shared position forward through the text and builds a tree of
 * nodes that own their strings. Each parsing step relies on the one before having left that
 * position at the right byte. The two request readers build the whole tree first, then check the
 * root name and pick out the elements they need, passing over unknown ones. The first fault ends
 * the work, and no partial result is returned.
 */
#include "s3/xml_parse.hpp"

#include <charconv>

namespace kivo::s3 {

namespace {

// The root is at depth 0, so depths 0 to 31 are accepted and a 33rd nested level fails. This
// bounds the recursion of element(), and with it the stack that a request body can use.
constexpr int kMaxDepth = 32;

Error malformed(std::string_view what) { return Error(ErrMalformedXML, "s3: malformed xml: " + std::string(what)); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up are accepted, so a UTF-8 name passes byte by byte without being decoded. The
// cast matters because plain char may be signed, which would make those bytes negative.
bool isNameStart(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || u >= 0x80;
}
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Does not check cp itself: text() rejects surrogates and values above 0x10FFFF before calling it.
// For example, 0x20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<XmlNode> document() {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // byte order mark
    if (s_.substr(i_).starts_with("<?xml")) {
      auto end = s_.find("?>", i_);
      if (end == std::string_view::npos) return fail(malformed("unterminated declaration"));
      i_ = end + 2;
    }
    if (auto st = misc(); !st) return std::unexpected(st.error());
    if (i_ >= s_.size() || s_[i_] != '<') return fail(malformed("no root element"));
    auto root = element(0);
    if (!root) return root;
    if (auto st = misc(); !st) return std::unexpected(st.error());
    // misc() stops without error at whatever it cannot skip, so a position short of the end means
    // a second root or stray text.
    if (i_ != s_.size()) return fail(malformed("content after the root element"));
    return root;
  }

 private:
  // White space, comments and processing instructions between elements.
  Status misc() {
    while (true) {
      while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
      // This test must come before the one for a plain declaration, whose shorter prefix would
      // match a comment too and reject it.
      if (s_.substr(i_).starts_with("<!--")) {
        if (auto st = comment(); !st) return st;
      } else if (s_.substr(i_).starts_with("<?")) {
        auto end = s_.find("?>", i_);
        if (end == std::string_view::npos) return fail(malformed("unterminated processing instruction"));
        i_ = end + 2;
      } else if (s_.substr(i_).starts_with("<!")) {
        return fail(malformed("document type declarations are not accepted"));
      } else {
        return ok();
      }
    }
  }

  // Expects i_ at the opening mark. The search starts four bytes on, past that mark, so its dashes
  // cannot also count as part of the end mark.
  Status comment() {
    auto end = s_.find("-->", i_ + 4);
    if (end == std::string_view::npos) return fail(malformed("unterminated comment"));
    i_ = end + 3;
    return ok();
  }

  Result<std::string> name() {
    if (i_ >= s_.size() || !isNameStart(s_[i_])) return fail(malformed("bad name"));
    std::size_t start = i_;
    while (i_ < s_.size() && isNameChar(s_[i_])) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }

  static std::string localName(const std::string& n) {
    auto colon = n.rfind(':');
    return colon == std::string::npos ? n : n.substr(colon + 1);
  }

  // Text up to the next "<" (or the closing quote of an attribute), references decoded.
  Status text(std::string& out, char stop) {
    // Running out of input also ends the loop and returns ok, so both callers check for the end
    // afterwards. The stop character is left unread for them to consume.
    while (i_ < s_.size() && s_[i_] != stop) {
      char c = s_[i_];
      if (c == '<' && stop != '<') return fail(malformed("< in attribute value"));
      if (c != '&') {
        out += c;
        ++i_;
        continue;
      }
      auto semi = s_.find(';', i_);
      // The distance includes the ampersand, so at most 11 characters fit before the semicolon. A
      // stray ampersand therefore cannot pair up with a semicolon far away.
      if (semi == std::string_view::npos || semi - i_ > 12) return fail(malformed("bad reference"));
      std::string_view ref = s_.substr(i_ + 1, semi - i_ - 1);
      i_ = semi + 1;
      if (ref == "lt") out += '<';
      else if (ref == "gt") out += '>';
      else if (ref == "amp") out += '&';
      else if (ref == "quot") out += '"';
      else if (ref == "apos") out += '\'';
      else if (ref.starts_with('#')) {
        std::string_view digits = ref.substr(1);
        int base = 10;
        if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) base = 16, digits.remove_prefix(1);
        std::uint32_t cp = 0;
        // The whole of digits must be consumed: #x41 leaves "41" in base 16 and gives 65, the
        // letter A, while #4z stops at the z and fails. A value too large for 32 bits is reported
        // through ec.
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
        if (digits.empty() || ec != std::errc{} || p != digits.data() + digits.size()) return fail(malformed("bad character reference"));
        // Excludes values below 0x20 other than tab, line feed and carriage return, the surrogates
        // D800 to DFFF, and FFFE and FFFF.
        bool valid = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                     (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!valid) return fail(malformed("bad character reference"));
        appendUtf8(out, cp);
      } else {
        return fail(malformed("unknown entity"));
      }
    }
    return ok();
  }

  // Expects i_ at the opening angle bracket and, on success, leaves it just past the end of the
  // element, so the parent's content loop can go on from there.
  Result<XmlNode> element(int depth) {
    if (depth >= kMaxDepth) return fail(malformed("too deeply nested"));
    ++i_;  // '<'
    auto n = name();
    if (!n) return std::unexpected(n.error());
    XmlNode node;
    node.name = localName(*n);
    // Attributes are parsed for well-formedness and ignored.
    while (true) {
      // Reset for each attribute, so two attributes with no white space between them are refused,
      // while the end of the tag may follow directly.
      bool spaced = false;
      while (i_ < s_.size() && isSpace(s_[i_])) ++i_, spaced = true;
      if (i_ >= s_.size()) return fail(malformed("unterminated tag"));
      if (s_[i_] == '/') {
        if (i_ + 1 >= s_.size() || s_[i_ + 1] != '>') return fail(malformed("bad empty tag"));
        i_ += 2;
        return node;
      }
      if (s_[i_] == '>') {
        ++i_;
        break;
      }
      if (!spaced) return fail(malformed("bad attribute"));
      auto an = name();
      if (!an) return std::unexpected(an.error());
      while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
      if (i_ >= s_.size() || s_[i_] != '=') return fail(malformed("bad attribute"));
      ++i_;
      while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return fail(malformed("bad attribute"));
      char q = s_[i_++];
      std::string ignored;
      if (auto st = text(ignored, q); !st) return std::unexpected(st.error());
      if (i_ >= s_.size()) return fail(malformed("unterminated attribute"));
      ++i_;
    }
    // Content.
    while (true) {
      // Each pass appends to the same string, so text on both sides of a child or comment is
      // joined: x, a child, then y gives "xy".
      if (auto st = text(node.text, '<'); !st) return std::unexpected(st.error());
      if (i_ >= s_.size()) return fail(malformed("unterminated element " + node.name));
      std::string_view rest = s_.substr(i_);
      if (rest.starts_with("</")) {
        i_ += 2;
        auto cn = name();
        if (!cn) return std::unexpected(cn.error());
        // The full names are compared, prefix included, so an element opened with one prefix
        // cannot be closed with another even when the local names agree.
        if (localName(*cn) != node.name || *cn != *n) return fail(malformed("mismatched end tag " + *cn));
        while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
        if (i_ >= s_.size() || s_[i_] != '>') return fail(malformed("bad end tag"));
        ++i_;
        return node;
      }
      if (rest.starts_with("<!--")) {
        if (auto st = comment(); !st) return std::unexpected(st.error());
      } else if (rest.starts_with("<![CDATA[")) {
        auto end = s_.find("]]>", i_ + 9);
        if (end == std::string_view::npos) return fail(malformed("unterminated CDATA"));
        // Copied as it stands, without decoding references. The 9 is the length of the opening
        // mark: with i_ at 0 and the end mark found at 12, three characters are taken.
        node.text.append(s_.substr(i_ + 9, end - i_ - 9));
        i_ = end + 3;
      } else if (rest.starts_with("<?")) {
        auto end = s_.find("?>", i_);
        if (end == std::string_view::npos) return fail(malformed("unterminated processing instruction"));
        i_ = end + 2;
      } else if (rest.starts_with("<!")) {
        return fail(malformed("unexpected declaration"));
      } else {
        auto child = element(depth + 1);
        if (!child) return child;
        node.children.push_back(std::move(*child));
      }
    }
  }

  // Only a view, so the caller's buffer must stay alive while parsing; the nodes hold copies.
  std::string_view s_;
  std::size_t i_ = 0;
};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Looks at direct children only and returns the first match, so later duplicates are ignored. The
// pointer refers into this node's vector and is valid only as long as that is left unchanged.
const XmlNode* XmlNode::child(std::string_view n) const {
  for (const auto& c : children)
    if (c.name == n) return &c;
  return nullptr;
}

Result<XmlNode> ParseXml(std::string_view doc) { return Parser(doc).document(); }

Result<std::vector<CompletePart>> ParseCompleteMultipartUpload(std::string_view body) {
  auto root = ParseXml(body);
  if (!root) return std::unexpected(root.error());
  if (root->name != "CompleteMultipartUpload") return fail(malformed("root element is not CompleteMultipartUpload"));
  std::vector<CompletePart> parts;
  for (const auto& p : root->children) {
    if (p.name != "Part") continue;
    const XmlNode* num = p.child("PartNumber");
    const XmlNode* etag = p.child("ETag");
    if (!num || !etag) return fail(malformed("part without PartNumber or ETag"));
    std::string_view digits = trimmed(num->text);
    int v = 0;
    // from_chars accepts a minus sign for int, so the lower bound is what rejects negative
    // numbers. Trailing characters, as in "12x", leave ptr short of the end and fail.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size() || v < 1 || v > 10000)
      return fail(malformed("bad PartNumber"));
    std::string_view e = trimmed(etag->text);
    // The size test keeps a lone quote from being taken as both the opening and the closing one.
    // Quotes written as references are removed too, since the text is already decoded.
    if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
    parts.push_back({v, std::string(e)});
  }
  if (parts.empty()) return fail(malformed("no parts"));
  return parts;
}

Result<DeleteRequest> ParseDeleteObjects(std::string_view body) {
  auto root = ParseXml(body);
  if (!root) return std::unexpected(root.error());
  if (root->name != "Delete") return fail(malformed("root element is not Delete"));
  DeleteRequest req;
  for (const auto& c : root->children) {
    if (c.name == "Quiet") {
      std::string_view q = trimmed(c.text);
      if (q == "true") req.quiet = true;
      else if (q == "false") req.quiet = false;
      else return fail(malformed("bad Quiet"));
    } else if (c.name == "Object") {
      const XmlNode* key = c.child("Key");
      if (!key) return fail(malformed("object without Key"));
      // The key is taken untrimmed, unlike the other values here, so white space around it stays
      // part of the key. A missing VersionId leaves versionId empty.
      DeleteRequestObject o{key->text, {}};
      if (const XmlNode* v = c.child("VersionId")) o.versionId = std::string(trimmed(v->text));
      req.objects.push_back(std::move(o));
      // Checked after the push, so 1000 objects pass and the 1001st ends the parse.
      if (req.objects.size() > 1000) return fail(malformed("more than 1000 objects"));
    }
  }
  if (req.objects.empty()) return fail(malformed("no objects"));
  return req;
}

}  // namespace kivo::s3

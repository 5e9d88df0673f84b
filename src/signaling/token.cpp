/*
 * Builds, signs and reads compact tokens made of three base64url segments joined by dots. Minting
 * encodes a fixed header and the serialized payload, then appends the MAC over exactly that text.
 * Verifying recomputes the MAC over the received text, not over re-serialized JSON, and parses the
 * payload only once the MAC matches. Reading claims shares the split and decode steps but ignores
 * the header and signature segments, so its result is unauthenticated. No state is kept between
 * calls.
 */
#include "signaling/token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/digest.hpp"
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace kivo::signaling {

namespace json = boost::json;

namespace {

// The index of a character is its 6-bit value; decodeChar is the inverse and must change together
// with it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int decodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

Error illegalAt(size_t offset) { return Error("illegal base64 data at input byte " + std::to_string(offset)); }

// Empty segments count, so "a..b" gives three parts and an empty text gives one. The parts are
// views into s and live only as long as its storage.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

std::string base64urlEncode(std::string_view data) {
  std::string out;
  // This is the exact unpadded length, 4n/3 rounded up: 1, 2 and 3 bytes give 2, 3 and 4
  // characters.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte becomes two characters and two become three, with the unused low bits zero:
  // the byte 0x4D gives "TQ".
  size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> base64urlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // Old bits run off the top of acc, and fewer than 8 bits stay pending after each character. For
  // "TQ" the values 19 and 16 make 1232 with 12 bits; shifting right by 4 yields 0x4D.
  std::uint32_t acc = 0;
  int bits = 0;
  size_t quantum = 0;  // characters of the current 4-character group
  size_t lastOffset = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Skipped line breaks do not advance quantum, yet they count in the error offset, which
    // indexes the raw text.
    if (c == '\r' || c == '\n') continue;
    int v = decodeChar(c);
    if (v < 0) return fail(illegalAt(i));
    lastOffset = i;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    quantum = (quantum + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // One lone character in the last group cannot carry a whole byte.
  if (quantum == 1) return fail(illegalAt(lastOffset));
  return out;
}

std::string hmacSHA256(std::string_view key, std::string_view data) { return digest::hmacSHA256(key, data); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal lengths return at once; only the comparison of contents takes constant time.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<TokenClaims> parseTokenClaims(std::string_view token) {
  auto parts = splitDots(token);
  if (parts.size() != 3) return fail("not a valid JWT");
  auto payload = base64urlDecode(parts[1]);
  if (!payload) return failWrap("base64 decode", payload.error());
  boost::system::error_code ec;
  json::value v = json::parse(*payload, ec);
  if (ec) return failWrap("json decode", Error(ec.message()));
  TokenClaims c;
  // A JSON null payload gives default claims, while an array or scalar is an error.
  if (v.is_null()) return c;
  if (!v.is_object()) return failWrap("json decode", Error("cannot unmarshal " + std::string(v.is_array() ? "array" : "non-object") + " into a claims object"));
  const auto& obj = v.get_object();
  auto text = [&](const char* name, std::string& out) {
    if (auto* p = obj.if_contains(name); p && p->is_string()) out = std::string(p->get_string());
  };
  text("node_id", c.nodeID);
  text("signaling_url", c.signalingURL);
  text("device_name", c.deviceName);
  if (auto* p = obj.if_contains("device_type")) {
    // Boost.JSON picks the number kind from the text: 3 arrives as int64, integers above the int64
    // range as uint64, and 3.0 or 1e3 as double.
    if (p->is_int64()) {
      c.deviceType = p->get_int64();
    } else if (p->is_uint64()) {
      auto u = p->get_uint64();
      c.deviceType = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                         ? std::numeric_limits<std::int64_t>::max()
                         : static_cast<std::int64_t>(u);
    } else if (p->is_double()) {
      // Truncation turns 2.9 into 2 and -2.9 into -2. The bounds lie just inside the int64 range
      // (about 9.22e18) because casting a double outside it is undefined; NaN needs its own test
      // since it fails both comparisons.
      double d = std::trunc(p->get_double());
      if (std::isnan(d)) c.deviceType = 0;
      else if (d >= 9.2e18) c.deviceType = std::numeric_limits<std::int64_t>::max();
      else if (d <= -9.2e18) c.deviceType = std::numeric_limits<std::int64_t>::min();
      else c.deviceType = static_cast<std::int64_t>(d);
    }
  }
  return c;
}

// The payload is signed as given: no "exp" is added, so the caller must supply one if the token is
// to expire.
std::string mintHS256(const json::object& payload, std::string_view secret) {
  std::string signingInput = base64urlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64urlEncode(json::serialize(payload));
  return signingInput + "." + base64urlEncode(hmacSHA256(secret, signingInput));
}

Result<json::object> verifyHS256(std::string_view token, std::string_view secret) {
  auto parts = splitDots(token);
  if (parts.size() != 3) return fail("not a valid JWT");
  auto header = base64urlDecode(parts[0]);
  if (!header) return failWrap("header", header.error());
  boost::system::error_code ec;
  json::value hv = json::parse(*header, ec);
  if (ec || !hv.is_object()) return fail("header: not a JSON object");
  auto* alg = hv.get_object().if_contains("alg");
  if (!alg || !alg->is_string() || alg->get_string() != "HS256") return fail("unsupported algorithm");
  auto sig = base64urlDecode(parts[2]);
  if (!sig) return failWrap("signature", sig.error());
  // The signed text is the first two segments with the dot between them: segments of 3 and 5
  // characters make the first 9 characters.
  std::string_view signingInput = token.substr(0, parts[0].size() + 1 + parts[1].size());
  if (!constantTimeEqual(hmacSHA256(secret, signingInput), *sig)) return fail("bad signature");
  auto payload = base64urlDecode(parts[1]);
  if (!payload) return failWrap("payload", payload.error());
  json::value pv = json::parse(*payload, ec);
  if (ec || !pv.is_object()) return fail("payload: not a JSON object");
  auto& obj = pv.get_object();
  // A token without "exp" has no time limit. The end is exclusive: an "exp" of 1000 passes at 999
  // and is refused at 1000.
  if (auto* exp = obj.if_contains("exp")) {
    if (!exp->is_number()) return fail("bad exp claim");
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (exp->to_number<double>() <= static_cast<double>(now)) return fail("token expired");
  }
  // obj refers into the local pv, so moving hands out its contents without a copy.
  return std::move(obj);
}

}  // namespace kivo::signaling

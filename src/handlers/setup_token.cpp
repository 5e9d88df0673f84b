#include "handlers/setup_token.hpp"

#include <openssl/rand.h>

#include <array>
#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <vector>

namespace kivo::handlers {

namespace json = boost::json;

namespace {

int base64URLValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::int64_t truncateToInt64(double d) {
  // JSON numbers can exceed the integer range; clamp instead of invoking undefined
  // behaviour in the conversion.
  double t = std::trunc(d);
  if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

}  // namespace

Result<std::string> base64URLDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 3 / 4 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    int v = base64URLValue(static_cast<unsigned char>(in[i]));
    if (v < 0) return fail("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A final group of a single character carries fewer than 8 bits: not valid
  // base64 of any byte string.
  if (in.size() % 4 == 1) return fail("illegal base64 data at input byte " + std::to_string(in.size() - 1));
  return out;
}

Result<TokenClaims> parseTokenClaims(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = token.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(token.substr(start));
      break;
    }
    parts.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
  if (parts.size() != 3) return fail("not a valid JWT");

  auto payload = base64URLDecode(parts[1]);
  if (!payload) return failWrap("base64 decode", payload.error());

  json::error_code ec;
  json::value v = json::parse(*payload, ec);
  if (ec) return failWrap("json decode", Error(ec.message()));
  TokenClaims c;
  if (v.is_null()) return c;
  if (!v.is_object()) return failWrap("json decode", Error("token payload is not a JSON object"));
  const json::object& o = v.get_object();
  auto text = [&](const char* name, std::string& field) {
    if (auto* p = o.if_contains(name); p && p->is_string()) field = std::string(p->get_string());
  };
  text("node_id", c.nodeID);
  text("signaling_url", c.signalingURL);
  text("device_name", c.deviceName);
  if (auto* p = o.if_contains("device_type")) {
    if (p->is_int64()) c.deviceType = p->get_int64();
    else if (p->is_uint64())
      c.deviceType = p->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                         ? std::numeric_limits<std::int64_t>::max()
                         : static_cast<std::int64_t>(p->get_uint64());
    else if (p->is_double()) c.deviceType = truncateToInt64(p->get_double());
  }
  return c;
}

Result<std::string> generateStorageSecret() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    return fail("crypto/rand: random source failed");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : raw) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

Status validateStorageSecret(std::string_view s) {
  if (s.size() != 32) return fail("storage_secret must be 32 hex characters");
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hex) continue;
    // Name the offending byte so the user can find a typo, without echoing the rest.
    std::string why = "invalid byte ";
    if (c >= 0x21 && c < 0x7f) {
      why += "'";
      why.push_back(static_cast<char>(c));
      why += "'";
    } else {
      static constexpr char digits[] = "0123456789abcdef";
      why += "0x";
      why.push_back(digits[c >> 4]);
      why.push_back(digits[c & 0x0f]);
    }
    why += " at position " + std::to_string(i);
    return failWrap("storage_secret is not valid hex", Error(why));
  }
  return ok();
}

}  // namespace kivo::handlers

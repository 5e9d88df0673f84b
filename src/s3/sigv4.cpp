/*
 * Turns request parts into AWS Signature Version 4 text and HMACs. canonicalRequest gathers
 * method, path, query, headers and payload hash into one string, stringToSign binds its hash to a
 * time and scope, and sign keys the result with what signingKey derived. Both steps need the same
 * scope, or signer and checker compute different signatures. Streaming strings are built on the
 * previous signature, so chunks have to be handled in order. presignTarget runs the whole chain
 * itself, while parseCredential and parseAmzDate turn received text back into values and answer
 * nullopt when it is malformed.
 */
#include "s3/sigv4.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <ctime>

#include "core/bytes.hpp"
#include "core/digest.hpp"

#include <initializer_list>

namespace kivo::s3::sigv4 {

namespace {

// The -1 for anything but a hex digit lets percentDecode refuse an escape such as "%G1".
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding for the query; '+' stays '+' (signers encode a space as %20, and a
// literal '+' they send as %2B).
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be there: in "%4" i is 0 and 0 + 2 >= 2 ends the decoding, while "%41" goes
    // on and gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Also true for an empty view, so the callers test the length first.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string Scope::str() const { return date + "/" + region + "/" + service + "/aws4_request"; }

std::optional<CredentialRef> parseCredential(std::string_view v) {
  // The access key itself holds no '/', so the scope is the last four parts.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = v.find('/', start);
    parts.push_back(v.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // "AK/20240115/us-east-1/s3/aws4_request" splits into exactly five parts. An extra slash makes
  // six and is refused, so it cannot shift the scope fields.
  if (parts.size() != 5 || parts[0].empty() || parts[4] != "aws4_request") return std::nullopt;
  if (parts[1].size() != 8 || !allDigits(parts[1]) || parts[2].empty() || parts[3].empty()) return std::nullopt;
  return CredentialRef{std::string(parts[0]), Scope{std::string(parts[1]), std::string(parts[2]), std::string(parts[3])}};
}

std::string uriEncode(std::string_view s, bool keepSlash) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char ch : s) {
    // Unsigned, because a negative char would make c >> 4 a negative index into hex. Byte 0xE9
    // gives hex[14] and hex[9], "%E9".
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (keepSlash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> canonicalQuery(std::string_view rawQuery, std::string_view skip) {
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t start = 0;
  while (start <= rawQuery.size()) {
    auto amp = rawQuery.find('&', start);
    std::string_view part = rawQuery.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Empty parts are passed over, so "a=1&&b=2" and a trailing '&' add no parameter.
    if (!part.empty()) {
      auto eq = part.find('=');
      auto name = percentDecode(part.substr(0, eq));
      // A name without '=' gets an empty value and is later written with the '=', so "acl" and
      // "acl=" sign alike.
      auto value = percentDecode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
      if (!name || !value) return std::nullopt;
      // The comparison uses the decoded name, so an escaped spelling of the skipped parameter is
      // left out too. Encoding again settles on one spelling: "%7e" and "~" both end up as "~".
      if (skip.empty() || *name != skip) params.emplace_back(uriEncode(*name, false), uriEncode(*value, false));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  // Sorting follows encoding because SigV4 orders by the encoded bytes. "b=2&a=3&a=1" becomes
  // "a=1&a=3&b=2".
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

std::string canonicalHeaderValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    // A pending space is written once a further character arrives and something already precedes
    // it, which drops both ends: "  a \t b " gives "a b".
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> canonicalRequest(const CanonicalInput& in) {
  auto query = canonicalQuery(in.rawQuery, in.skipQuery);
  if (!query) return std::nullopt;
  std::string out;
  out.reserve(256 + in.path.size() + query->size());
  out += in.method;
  out.push_back('\n');
  out += in.path.empty() ? std::string("/") : uriEncode(in.path, true);
  out.push_back('\n');
  out += *query;
  out.push_back('\n');
  // Collected in the same loop as the header lines, so the list of names cannot disagree with
  // them. The order is the caller's; nothing sorts the headers here.
  std::string names;
  for (const auto& [name, value] : in.headers) {
    out += name;
    out.push_back(':');
    out += canonicalHeaderValue(value);
    out.push_back('\n');
    if (!names.empty()) names.push_back(';');
    names += name;
  }
  // The last header line already ended in a newline, so this one makes the blank line before the
  // names.
  out.push_back('\n');
  out += names;
  out.push_back('\n');
  out += in.payloadHash;
  return out;
}

std::string stringToSign(std::string_view amzDate, const Scope& scope, std::string_view canonicalRequest) {
  std::string out(kAlgorithm);
  out.push_back('\n');
  out += amzDate;
  out.push_back('\n');
  out += scope.str();
  out.push_back('\n');
  out += bytes::hexLower(digest::sha256(canonicalRequest));
  return out;
}

// The raw output of one HMAC is the key of the next, so the order date, region, service,
// terminator is part of the result. A key can be reused while the scope stays the same, and a new
// day needs a new one.
std::string signingKey(std::string_view secret, const Scope& scope) {
  std::string k = digest::hmacSHA256("AWS4" + std::string(secret), scope.date);
  k = digest::hmacSHA256(k, scope.region);
  k = digest::hmacSHA256(k, scope.service);
  return digest::hmacSHA256(k, "aws4_request");
}

std::string sign(std::string_view signingKey, std::string_view stringToSign) {
  return bytes::hexLower(digest::hmacSHA256(signingKey, stringToSign));
}

namespace {
// The string a streaming signature signs: the algorithm line, date, scope and the
// previous signature, then the lines particular to a chunk or the trailer.
std::string streamingStringToSign(std::string_view algorithm, std::string_view amzDate, const Scope& scope,
                                  std::string_view previousSignature,
                                  std::initializer_list<std::string_view> rest) {
  // Kept in a local because the list below holds views; a view of the temporary returned by
  // scope.str() would dangle inside the loop.
  const std::string scopeText = scope.str();
  std::string out(algorithm);
  for (std::string_view line : {amzDate, std::string_view(scopeText), previousSignature}) {
    out.push_back('\n');
    out += line;
  }
  for (std::string_view line : rest) {
    out.push_back('\n');
    out += line;
  }
  return out;
}
}  // namespace

std::string chunkStringToSign(std::string_view amzDate, const Scope& scope, std::string_view previousSignature,
                              std::string_view chunkSHA256Hex) {
  // A chunk has two hash lines where the trailer has one: the hash of empty input, then that of
  // the chunk data.
  return streamingStringToSign("AWS4-HMAC-SHA256-PAYLOAD", amzDate, scope, previousSignature,
                               {kEmptySHA256, chunkSHA256Hex});
}

std::string trailerStringToSign(std::string_view amzDate, const Scope& scope, std::string_view previousSignature,
                                 std::string_view trailerSHA256Hex) {
  return streamingStringToSign("AWS4-HMAC-SHA256-TRAILER", amzDate, scope, previousSignature, {trailerSHA256Hex});
}

bool equalSignatures(std::string_view a, std::string_view b) {
  // The length test must come first, since CRYPTO_memcmp reads a.size() bytes from both buffers.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string amzDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  // Windows takes these arguments in the opposite order to POSIX. Both calls give UTC, as the
  // literal Z in the format says.
  gmtime_s(&tm, &tt);
#else
  gmtime_r(&tt, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parseAmzDate(std::string_view s) {
  // The layout is fixed, as in "20240115T093000Z": date at 0, T at 8, time at 9, Z at 15. With the
  // digits checked here, num can subtract '0' without a failure case.
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z' || !allDigits(s.substr(0, 8)) || !allDigits(s.substr(9, 6)))
    return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  using namespace std::chrono;
  year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(4, 2))}, day{static_cast<unsigned>(num(6, 2))}};
  int hh = num(9, 2), mm = num(11, 2), ss = num(13, 2);
  // ok() refuses days such as 20240230. Second 60, the value of a leap second, is accepted and
  // carries over in the sum: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  return sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss);
}

std::string presignTarget(const PresignInput& in) {
  // One string feeds both the scope and X-Amz-Date, so the two cannot name different days.
  const std::string date = amzDate(in.now);
  const Scope scope{date.substr(0, 8), in.region, "s3"};
  // Out-of-range lifetimes are pulled in, not refused: 0 becomes 1, and 30 days (2592000) becomes
  // 604800.
  const auto expires = std::clamp<long long>(in.expires.count(), 1, 7 * 24 * 3600);
  // The same text is signed and sent. The credential's slashes are encoded as %2F, which
  // canonicalQuery reproduces when it decodes and encodes again.
  std::string query = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" +
                      uriEncode(in.accessKey + "/" + scope.str(), false) + "&X-Amz-Date=" + date +
                      "&X-Amz-Expires=" + std::to_string(expires) + "&X-Amz-SignedHeaders=host";
  CanonicalInput ci{.method = in.method,
                    .path = in.path,
                    .rawQuery = query,
                    .skipQuery = "",
                    .headers = {{"host", in.host}},
                    .payloadHash = kUnsignedPayload};
  auto creq = canonicalRequest(ci);  // the query above is well-formed
  std::string sig = sign(signingKey(in.secretKey, scope), stringToSign(date, scope, creq.value_or("")));
  // The signature is appended after signing because it cannot cover itself. A checker therefore
  // has to name X-Amz-Signature in skipQuery to arrive at the same canonical query.
  return uriEncode(in.path.empty() ? "/" : in.path, true) + "?" + query + "&X-Amz-Signature=" + sig;
}

}  // namespace kivo::s3::sigv4

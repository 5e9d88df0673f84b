/*
 * Turns the configured signaling address into the WebSocket URL to dial, and splits such a URL
 * into what a dialer needs. ParseUpstream yields the base, WSURLWithToken derives the URL text
 * from it, and parseWSURL takes that text apart again. URLs are rebuilt by joining their encoded
 * parts, so existing percent-escapes survive. The localhost mapping is applied in all three steps,
 * so each also works on input that skipped the one before.
 */
#include "signaling/url.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/text.hpp"

namespace kivo::signaling {

namespace urls = boost::urls;

namespace {

using text::equalsFold;

// Builds the URL text from its parts with the given path and query; Boost.URL's own
// path setter guards ambiguous paths with "/." segments, which would change the URL.
std::string assemble(const urls::url& u, std::string_view path, std::optional<std::string_view> query) {
  std::string out;
  out += u.scheme();
  out += ':';
  if (u.has_authority()) {
    out += "//";
    out += u.encoded_authority();
  }
  out += path;
  // An absent query writes nothing, whereas an empty one still writes a bare "?".
  if (query) {
    out += '?';
    out += *query;
  }
  if (u.has_fragment()) {
    out += '#';
    out += u.encoded_fragment();
  }
  return out;
}

std::string_view withoutOneTrailingSlash(std::string_view path) {
  // Just one slash goes: "/hub//" becomes "/hub/", and "/" becomes empty.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The view points into u's buffer, so u must outlive it unchanged.
std::optional<std::string_view> queryOf(const urls::url& u) {
  if (!u.has_query()) return std::nullopt;
  return std::string_view(u.encoded_query());
}

}  // namespace

std::string normalizeDialHost(std::string_view name) {
  // Trimming serves the comparison only; another name comes back with its spaces.
  if (equalsFold(text::trimSpace(name), "localhost")) return "127.0.0.1";
  return std::string(name);
}

void normalizeURLHost(urls::url& u) {
  if (u.encoded_host().empty()) return;
  // IP literals never name localhost; a registered name does only when it spells it.
  if (u.host_type() != urls::host_type::name) return;
  if (equalsFold(u.encoded_host(), "localhost")) u.set_encoded_host("127.0.0.1");
}

Result<urls::url> ParseUpstream(std::string_view signalingURL) {
  // The lenient grammar also accepts text without a scheme, such as "example.com/hub", so that
  // case reaches the clearer error below.
  auto r = urls::parse_uri_reference(text::trimSpace(signalingURL));
  if (!r) return fail("parse url: " + r.error().message());
  urls::url parsed(*r);
  if (!parsed.has_scheme() || parsed.encoded_host().empty()) return fail("url has no scheme or no host");
  std::string text = assemble(parsed, withoutOneTrailingSlash(parsed.encoded_path()), queryOf(parsed));
  auto again = urls::parse_uri(text);  // a view into text: copied into the url below
  if (!again) return fail("parse url: " + again.error().message());
  urls::url u(*again);
  normalizeURLHost(u);
  return u;
}

std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps isalnum's argument in range and both hex indexes within 0 to 15; "/"
  // (0x2F) becomes "%2F".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string WSURLWithToken(const urls::url& base, std::string_view token) {
  urls::url u = base;
  normalizeURLHost(u);
  if (equalsFold(u.scheme(), "https")) u.set_scheme("wss");
  else if (equalsFold(u.scheme(), "http")) u.set_scheme("ws");
  // Dropping the slash first avoids a doubled one: "/hub/" and "/hub" both give "/hub/ws", and an
  // empty path gives "/ws".
  std::string path(withoutOneTrailingSlash(u.encoded_path()));
  path += "/ws";
  std::string query = "token=" + queryEscape(token);
  return assemble(u, path, query);
}

std::string redactedURL(const urls::url& base) {
  if (!base.has_password()) return std::string(base.buffer());
  // The password is replaced in a copy, so base can still be used to connect.
  urls::url u = base;
  u.set_password("xxxxx");
  return std::string(u.buffer());
}

Result<WSTarget> parseWSURL(std::string_view wsURL) {
  auto r = urls::parse_uri(wsURL);
  if (!r) return fail("malformed ws or wss URL");
  WSTarget t;
  if (equalsFold(r->scheme(), "wss")) t.tls = true;
  else if (!equalsFold(r->scheme(), "ws")) return fail("malformed ws or wss URL");
  if (r->encoded_host().empty()) return fail("malformed ws or wss URL");
  if (r->host_type() == urls::host_type::ipv6) t.host = r->host_address();
  else t.host = normalizeDialHost(r->host());
  t.port = r->has_port() && !r->port().empty() ? std::string(r->port()) : (t.tls ? "443" : "80");
  t.hostHeader = std::string(r->encoded_host_and_port());
  t.target = r->encoded_path().empty() ? "/" : std::string(r->encoded_path());
  if (r->has_query()) t.target += "?" + std::string(r->encoded_query());
  return t;
}

}  // namespace kivo::signaling

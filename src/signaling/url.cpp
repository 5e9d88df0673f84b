#include "signaling/url.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace kivo::signaling {

namespace urls = boost::urls;

namespace {

std::string_view trimSpace(std::string_view s) {
  auto sp = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

void dropOneTrailingSlash(urls::url& u) {
  std::string path(u.encoded_path());
  if (!path.empty() && path.back() == '/') {
    path.pop_back();
    u.set_encoded_path(path);
  }
}

}  // namespace

std::string normalizeDialHost(std::string_view name) {
  if (iequals(trimSpace(name), "localhost")) return "127.0.0.1";
  return std::string(name);
}

void normalizeURLHost(urls::url& u) {
  if (u.encoded_host().empty()) return;
  // IP literals never name localhost; a registered name does only when it spells it.
  if (u.host_type() != urls::host_type::name) return;
  if (iequals(u.encoded_host(), "localhost")) u.set_encoded_host("127.0.0.1");
}

Result<urls::url> ParseUpstream(std::string_view signalingURL) {
  auto r = urls::parse_uri_reference(trimSpace(signalingURL));
  if (!r) return fail("parse url: " + r.error().message());
  urls::url u(*r);
  if (!u.has_scheme() || u.encoded_host().empty()) return fail("url has no scheme or no host");
  dropOneTrailingSlash(u);
  normalizeURLHost(u);
  return u;
}

std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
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
  if (iequals(u.scheme(), "https")) u.set_scheme("wss");
  else if (iequals(u.scheme(), "http")) u.set_scheme("ws");
  dropOneTrailingSlash(u);
  u.set_encoded_path(std::string(u.encoded_path()) + "/ws");
  u.set_encoded_query("token=" + queryEscape(token));
  return std::string(u.buffer());
}

std::string redactedURL(const urls::url& base) {
  if (!base.has_password()) return std::string(base.buffer());
  urls::url u = base;
  u.set_password("xxxxx");
  return std::string(u.buffer());
}

Result<WSTarget> parseWSURL(std::string_view wsURL) {
  auto r = urls::parse_uri(wsURL);
  if (!r) return fail("malformed ws or wss URL");
  WSTarget t;
  if (iequals(r->scheme(), "wss")) t.tls = true;
  else if (!iequals(r->scheme(), "ws")) return fail("malformed ws or wss URL");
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

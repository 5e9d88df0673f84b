// URL handling of the signaling link: parsing the configured upstream address, the
// dial form of host names, and the WebSocket URL that carries the setup token.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "core/error.hpp"

namespace kivo::signaling {

// Parses the configured signaling URL (surrounding white space removed). Fails when the
// text is not a URL or has no scheme or no host. Removes one trailing "/" from the path
// and normalises the host.
Result<boost::urls::url> ParseUpstream(std::string_view signalingURL);

// "localhost" (any case, with or without port) becomes "127.0.0.1"; every other host
// stays as written, IPv6 literals keep their brackets.
void normalizeURLHost(boost::urls::url& u);
// The dial form of one host name: "localhost" (trimmed, any case) becomes "127.0.0.1",
// anything else is returned unchanged.
std::string normalizeDialHost(std::string_view name);

// The WebSocket URL for base: http(s) becomes ws(s), the path gains "/ws" and the query
// is replaced by token=<token> in query-component escaping.
std::string WSURLWithToken(const boost::urls::url& base, std::string_view token);

// Query-component escaping: space as "+", everything but A-Z a-z 0-9 - _ . ~ as %XX.
std::string queryEscape(std::string_view s);

// The URL as text with any password replaced by "xxxxx", for logs.
std::string redactedURL(const boost::urls::url& u);

// What the dialer needs out of a ws:// or wss:// URL.
struct WSTarget {
  bool tls = false;
  std::string host;        // host name or address to connect to, without brackets
  std::string port;        // explicit or the scheme's default
  std::string hostHeader;  // the Host header: host and port as written in the URL
  std::string target;      // path and query
};
Result<WSTarget> parseWSURL(std::string_view wsURL);

}  // namespace kivo::signaling

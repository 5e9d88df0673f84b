// Which web pages may read the S3 API's answers, and the layer that enforces it.
//
// The S3 port has no login of its own when no access keys are set, so a script on any
// web site the user visits must not be able to read or change the library through the
// user's browser. Only trusted origins get a CORS grant: loopback pages
// (http://localhost:*, http://127.0.0.1:*, http://[::1]:*, and *.localhost) and the
// origins the user lists (cors_origins). For any other origin (also "null"):
//  - a preflight (OPTIONS) answers 403 with a short reason, so the browser never sends
//    the request itself;
//  - a simple request is served without Access-Control-Allow-Origin, so the page
//    cannot read the answer;
//  - a request whose Host is not an address or name of this machine is refused (403):
//    a DNS-rebinding page makes the browser treat the S3 port as its own origin, and
//    the Host header is what gives it away. Browser requests without an Origin but
//    with Sec-Fetch-Site get the same check.
// A same-origin GET over plain http may carry neither Origin nor Sec-Fetch-*, so a
// rebinding page's read looks like any other client's. While the port answers
// unsigned requests (no access keys), a request naming a host by a DNS name that is not
// one of this machine's is therefore refused whatever it carries: clients reach the
// node by its address, its host name (also ".local"), localhost, or sign with keys.
// This narrows what the port answered before (every origin echoed) for foreign
// origins only: loopback UIs and every non-browser client (which send no Origin or
// Sec-Fetch-* headers) see no change. A request without Origin gets no CORS headers
// beyond the fixed ones: browsers send Origin on every cross-origin request, and a "*"
// grant could be replayed from the cache to a foreign page.
//
// Thread-safety: pure functions; the layer calls its policy's functions on request
// threads, so they must be safe to call concurrently.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace kivo::s3 {

// http(s)://localhost, 127.x.y.z, [::1] or *.localhost, with or without a port.
bool isLoopbackOrigin(std::string_view origin);
// Loopback, or equal (ignoring ASCII case and a trailing '/') to one of `listed`.
bool isTrustedOrigin(std::string_view origin, const std::vector<std::string>& listed);

// True when the Host header names this machine: localhost and *.localhost, a loopback
// address, the host name (also with ".local"), `extra` (the configured listen
// address), or an address of one of the machine's network interfaces.
bool isLocalHost(std::string_view hostHeader, std::string_view extra = {});

struct CorsPolicy {
  // The listed origins, read per request (the settings may change). Empty: none.
  std::function<std::vector<std::string>()> listedOrigins;
  // Host check for requests from foreign origins; empty: isLocalHost.
  std::function<bool(std::string_view host)> hostIsLocal;
  // True while requests need no signature (no access keys); empty: never.
  std::function<bool()> open;
};

// True when the Host header names a host by a DNS name (not an IP address).
bool isHostName(std::string_view hostHeader);

// The CORS layer of the S3 port (see the file comment).
http::Handler S3CORS(CorsPolicy policy, http::Handler next);

}  // namespace kivo::s3

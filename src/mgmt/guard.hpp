// The management API's request guard.
//
// The management listener is bound to 127.0.0.1 and has no authentication, so any
// web page the user opens could send it requests, and a DNS-rebinding page could
// even read the answers. The guard closes that before a request reaches a route:
//  - the Host header must name the loopback address and the listener's own port
//    (127.0.0.1:<port>, localhost:<port> or [::1]:<port>), which defeats rebinding;
//  - an Origin header, when present, must be the management API's own CORS origin
//    (http://localhost:<port>) or the request's own origin (http://<Host>);
//  - a POST or PATCH that carries a body must declare Content-Type
//    application/json, so a cross-site form or text/plain post, which browsers
//    send without a CORS preflight, never reaches a handler.
// Refusals are answered with the JSON error body (403 or 415).
//
// Thread-safety: checkManagementRequest is pure; the layer keeps no mutable state and
// may run on any number of request threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace kivo::mgmt {

// The parts of a request the guard looks at. `hasBody` is true when the request
// declares a non-empty body (Content-Length > 0 or a Transfer-Encoding).
struct GuardRequest {
  std::string method;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> contentType;
  bool hasBody = false;
};

struct GuardRefusal {
  int status;
  std::string message;
};

inline constexpr std::string_view kHostNotAllowed =
    "host not allowed: use 127.0.0.1, localhost or [::1] with the management port";
inline constexpr std::string_view kOriginNotAllowed = "origin not allowed";
inline constexpr std::string_view kContentTypeNotJSON = "content type must be application/json";

// The management API's fixed CORS origin: "http://localhost:" + port.
std::string managementOrigin(std::string_view port);

// Empty when the request may pass; otherwise the status and message to answer.
std::optional<GuardRefusal> checkManagementRequest(std::string_view port, const GuardRequest& req);

// True when the media type of a Content-Type value is application/json
// (letter case and parameters such as charset are ignored).
bool isJSONContentType(std::string_view contentType);

// The guard as a request layer in front of the management router: a refused request
// is answered with the JSON error body and never reaches `next`. `port` is the
// management listener's port as text ("24430"); the function form is read per request,
// for listeners whose port is known only after binding.
http::Handler LocalOnly(std::string port, http::Handler next);
http::Handler LocalOnly(std::function<std::string()> port, http::Handler next);

// The GuardRequest view of an HTTP request.
GuardRequest guardView(const http::Request& r);

}  // namespace kivo::mgmt

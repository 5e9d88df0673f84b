/*
 * Decides whether a request may reach the management router. LocalOnly asks for the port on each
 * request, reduces the request with guardView and passes both to checkManagementRequest. That
 * tests host, origin and content type in this order, and the first failed test sets the answer;
 * the wrapped handler runs only when none fails.
 */
#include "mgmt/guard.hpp"

#include <array>
#include <memory>

#include "core/text.hpp"
#include "http/util.hpp"
#include "mgmt/reply.hpp"

namespace kivo::mgmt {

namespace {

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The length test comes first so that the index and substr below stay in range: "localhost:24430"
// needs 9 + 1 + 5 = 15 characters. An empty port matches nothing; otherwise "localhost:" would
// pass.
bool hostAllowed(std::string_view port, std::string_view host) {
  if (port.empty()) return false;
  static constexpr std::array<std::string_view, 3> names = {"127.0.0.1", "localhost", "[::1]"};
  for (auto name : names) {
    if (host.size() == name.size() + 1 + port.size() && text::equalsFold(host.substr(0, name.size()), name) &&
        host[name.size()] == ':' && host.substr(name.size() + 1) == port)
      return true;
  }
  return false;
}

}  // namespace

std::string managementOrigin(std::string_view port) {
  std::string o = "http://localhost:";
  o += port;
  return o;
}

bool isJSONContentType(std::string_view contentType) {
  std::string_view media = contentType.substr(0, contentType.find(';'));
  return text::equalsFold(trimOWS(media), "application/json");
}

std::optional<GuardRefusal> checkManagementRequest(std::string_view port, const GuardRequest& req) {
  std::string_view host = req.host ? trimOWS(*req.host) : std::string_view{};
  if (!req.host || !hostAllowed(port, host)) return GuardRefusal{403, std::string(kHostNotAllowed)};

  if (req.origin) {
    std::string_view origin = trimOWS(*req.origin);
    // Built from the Host value, so it means something only after the host test above; an
    // unchecked Host could vouch for any matching Origin.
    std::string own = "http://";
    own += host;
    if (!text::equalsFold(origin, managementOrigin(port)) && !text::equalsFold(origin, own))
      return GuardRefusal{403, std::string(kOriginNotAllowed)};
  }

  if ((req.method == "POST" || req.method == "PATCH") && req.hasBody &&
      (!req.contentType || !isJSONContentType(*req.contentType)))
    return GuardRefusal{415, std::string(kContentTypeNotJSON)};
  return std::nullopt;
}

GuardRequest guardView(const http::Request& r) {
  GuardRequest g;
  g.method = r.method;
  if (!r.host.empty()) g.host = r.host;
  if (r.hasHeader("Origin")) g.origin = r.headers.get("Origin");
  if (r.hasHeader("Content-Type")) g.contentType = r.headers.get("Content-Type");
  // A Content-Length decides alone, so 0 means no body. Without one, the presence of
  // Transfer-Encoding counts as a body.
  g.hasBody = r.contentLength ? *r.contentLength > 0 : r.hasHeader("Transfer-Encoding");
  return g;
}

http::Handler LocalOnly(std::function<std::string()> port, http::Handler next) {
  return [port = std::move(port), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (auto refusal = checkManagementRequest(port(), guardView(r))) {
      WriteJSONError(w, refusal->status, refusal->message);
      return;
    }
    next(w, r);
  };
}

http::Handler LocalOnly(std::string port, http::Handler next) {
  return LocalOnly([port = std::move(port)] { return port; }, std::move(next));
}

}  // namespace kivo::mgmt

/*
 * Answers requests for the UI files built into the binary. registerUIRoutes hands ServeAsset to
 * the router; ServeAsset finds the file with findAsset, refuses other methods, and sets the
 * headers, which have to be in place before writeHeader. A matching entity tag then ends the
 * answer early, with no body.
 */
#include "webui/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.hpp"
#include "http/util.hpp"

namespace kivo::webui {

namespace {

// A Host value that can go into a policy as is: the guard admits only loopback names
// with a port, but the policy must not be a way to inject directives either.
bool plainHost(std::string_view host) {
  // An empty host leaves the policy with 'self' alone.
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
           c == '[' || c == ']' || c == '-';
  });
}

// Compares weakly: a W/ prefix is dropped, so W/"abc" matches "abc". `quoted` must carry its
// quotes, as the tags in the header do.
bool etagMatches(std::string_view header, std::string_view quoted) {
  // If-None-Match: a list of tags, or "*".
  while (!header.empty()) {
    auto comma = header.find(',');
    // On the last tag comma is npos, and substr then takes all that is left.
    std::string_view one = text::trimSpace(header.substr(0, comma));
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == "*" || one == quoted) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

const Asset* findAsset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& a : embeddedAssets()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::string_view mediaType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> types = {{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
  }};
  // The whole ending is compared, so "/a.json" passes over ".js" and reaches ".json".
  for (const auto& [ext, type] : types) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

std::string contentSecurityPolicy(std::string_view host) {
  std::string connect = "connect-src 'self'";
  if (plainHost(host)) {
    connect += " ws://";
    connect += host;
  }
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; media-src 'self'; " +
         connect + "; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

void ServeAsset(http::ResponseWriter& w, http::Request& r) {
  const Asset* a = findAsset(r.path);
  // The UI takes whatever the routes leave, so it answers a miss as the router does.
  if (a == nullptr) return http::WriteTextError(w, 404, "404 page not found");
  // Checked after the lookup, so a POST to an unknown path gets 404, not 405.
  if (r.method != "GET" && r.method != "HEAD") {
    w.headers().set("Allow", "GET, HEAD");
    return http::WriteTextError(w, 405, "Method Not Allowed");
  }
  auto& h = w.headers();
  const std::string tag = "\"" + std::string(a->etag) + "\"";
  // Set before the tag comparison, so a 304 carries these headers too.
  h.set("ETag", tag);
  h.set("Cache-Control", "no-cache");
  h.set("Content-Security-Policy", contentSecurityPolicy(r.host));
  h.set("X-Content-Type-Options", "nosniff");
  h.set("X-Frame-Options", "DENY");
  h.set("Referrer-Policy", "no-referrer");
  if (r.hasHeader("If-None-Match") && etagMatches(r.header("If-None-Match"), tag)) {
    w.writeHeader(304);
    return;
  }
  h.set("Content-Type", mediaType(a->path));
  // HEAD also reports the full file's length, though no body follows.
  h.set("Content-Length", std::to_string(a->data.size()));
  w.writeHeader(200);
  if (r.method == "GET") (void)w.write(a->data);
}

Status registerUIRoutes(http::Router& router) { return router.handle("", "/", ServeAsset); }

}  // namespace kivo::webui

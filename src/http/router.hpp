// The method-and-pattern request router of both listeners.
//
// Patterns: "/api/v1/devices/{id}", "/{bucket}/{key...}", "/".
//   - a literal segment matches itself;
//   - {name} matches exactly one non-empty segment;
//   - {name...} (last segment only) matches the rest of the path, slashes included,
//     possibly empty; a pattern ending in "/" has an anonymous rest wildcard, so "/"
//     matches every path.
// When several patterns match, the most specific wins: segment by segment a literal
// beats {name}, which beats {name...}; a route for the method beats one registered
// for every method (empty method); an explicit HEAD route beats the GET route that
// also serves HEAD. No match: 404 "404 page not found"; matches for other methods
// only: 405 "Method Not Allowed" with Allow (sorted, HEAD wherever GET). A path with
// empty, "." or ".." segments is not routed: 301 to the cleaned path, query kept;
// unless the router takes paths literally (keepPathsLiteral), as the S3 listener does,
// where such segments are part of an object key.
// Wildcard values are read with Request::param.
//
// Thread-safety: register every route before serving; matching is then read-only and
// safe from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace kivo::http {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers a route; `method` "" serves every method. Fails on a malformed pattern
  // or when the same method and pattern are registered twice.
  Status handle(std::string_view method, std::string_view pattern, Handler h);

  // Routes every path as it stands: no 301 to a cleaned path, empty, "." and ".."
  // segments match wildcards like any other. Call before serving.
  void keepPathsLiteral() { literalPaths_ = true; }

  // Routes one request (answers 301/404/405 itself).
  void serve(ResponseWriter& w, Request& r) const;
  void operator()(ResponseWriter& w, Request& r) const { serve(w, r); }

  // A Handler that routes through this router; the router must outlive it.
  Handler handler() const;

 private:
  struct Route;
  std::vector<std::unique_ptr<Route>> routes_;
  bool literalPaths_ = false;
};

// The cleaned form of a path: "." and ".." resolved, repeated slashes removed, a
// trailing slash kept; "" becomes "/".
std::string cleanPath(std::string_view p);

}  // namespace kivo::http

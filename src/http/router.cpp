/*
 * Registration cuts a pattern at its slashes into typed segments, and serving cuts the request
 * path with the same function, so the two are compared index by index. A path that differs from
 * its cleaned form is answered with a redirect before any route is tried, unless paths are taken
 * literally. Otherwise every route is tested, the best match of each tier is kept with its
 * wildcard values, and the first filled tier runs its handler. Serving only reads the route list,
 * while registering appends to it without a lock.
 */
#include "http/router.hpp"

#include <algorithm>
#include <set>

#include "http/util.hpp"

namespace kivo::http {

namespace {

// The numeric order is the precedence: Route::compare subtracts these values and the smaller one
// wins, so renumbering changes which route is picked.
enum class SegKind { Literal = 0, Single = 1, Rest = 2 };

struct Seg {
  SegKind kind;
  std::string text;  // the literal, or the wildcard's name
};

// Refusing the empty name is what makes "{}" and "{...}" fail at registration.
bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The result has at least one element, and empty segments are kept: "/" gives one empty segment,
// "/a//b/" gives "a", "", "b", "". The views point into the argument, which must outlive them.
std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  p.remove_prefix(1);  // callers pass paths that start with '/'
  for (;;) {
    auto slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

// Path.Clean of Go/Plan 9: lexical processing of ".", ".." and repeated slashes.
std::string lexicalClean(std::string_view p) {
  bool rooted = p.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // ".." removes the segment before it: "/a/b/../c" becomes "/a/c". At the root there is
      // nothing to remove and it is dropped, so "/../a" becomes "/a"; a relative path keeps its
      // leading "..".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

}  // namespace

struct Router::Route {
  std::string method;
  std::string pattern;
  std::vector<Seg> segs;
  Handler handler;

  // Matches the split path; fills `params` with the wildcard values.
  bool match(const std::vector<std::string_view>& path, std::vector<std::pair<std::string, std::string>>& params) const {
    // serve reuses one vector for all routes, and a failed match can leave values behind.
    params.clear();
    size_t i = 0;
    for (const auto& s : segs) {
      if (s.kind == SegKind::Rest) {
        // At least one segment must remain, though it may be empty: "/b/{key...}" matches "/b/"
        // with an empty key but not "/b".
        if (i >= path.size()) return false;
        std::string rest;
        for (size_t k = i; k < path.size(); ++k) {
          if (k > i) rest.push_back('/');
          rest.append(path[k]);
        }
        if (!s.text.empty()) params.emplace_back(s.text, std::move(rest));
        return true;
      }
      if (i >= path.size()) return false;
      if (s.kind == SegKind::Literal) {
        if (path[i] != s.text) return false;
      } else {
        if (path[i].empty()) return false;
        params.emplace_back(s.text, std::string(path[i]));
      }
      ++i;
    }
    // Without a rest wildcard the path must be used up, or pattern "/a" would also match "/a/b".
    return i == path.size();
  }

  // Negative when this pattern is more specific than `o` (for paths both match).
  int compare(const Route& o) const {
    size_t n = std::min(segs.size(), o.segs.size());
    for (size_t k = 0; k < n; ++k) {
      int a = static_cast<int>(segs[k].kind), b = static_cast<int>(o.segs[k].kind);
      if (a != b) return a - b;
    }
    return static_cast<int>(o.segs.size()) - static_cast<int>(segs.size());
  }
};

// These are defaulted here because Route is incomplete in the header, and destroying the
// unique_ptr elements needs the full type.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// The route joins the list only after every check has passed, so a failed call leaves the router
// unchanged.
Status Router::handle(std::string_view method, std::string_view pattern, Handler h) {
  auto bad = [&](std::string_view why) {
    return fail("http: pattern \"" + std::string(pattern) + "\": " + std::string(why));
  };
  if (!pattern.starts_with('/')) return bad("must start with /");
  if (!h) return bad("nil handler");
  auto route = std::make_unique<Route>();
  route->method.assign(method);
  route->pattern.assign(pattern);
  route->handler = std::move(h);
  auto parts = splitPath(pattern);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    bool last = i + 1 == parts.size();
    if (p.empty()) {
      if (!last) return bad("empty segment");
      route->segs.push_back({SegKind::Rest, ""});  // trailing slash: anonymous rest of path
      break;
    }
    if (p.front() == '{') {
      if (p.back() != '}') return bad("bad wildcard segment");
      // For "{key...}" the name is first "key...", then "key" once the dots are cut off.
      std::string_view name = p.substr(1, p.size() - 2);
      bool rest = name.ends_with("...");
      if (rest) name.remove_suffix(3);
      if (!validName(name)) return bad("bad wildcard name");
      if (rest && !last) return bad("{...} wildcard not at end");
      for (const auto& s : route->segs)
        if (s.kind != SegKind::Literal && s.text == name) return bad("duplicate wildcard name");
      route->segs.push_back({rest ? SegKind::Rest : SegKind::Single, std::string(name)});
      continue;
    }
    if (p.find_first_of("{}") != std::string_view::npos) return bad("wildcard must be a whole segment");
    route->segs.push_back({SegKind::Literal, std::string(p)});
  }
  // Wildcard names do not tell patterns apart: "/a/{x}" and "/a/{y}" conflict under one method,
  // and so do "/b/" and "/b/{key...}". This keeps two matches within a tier from ever comparing
  // equal.
  for (const auto& r : routes_) {
    if (r->method != route->method || r->segs.size() != route->segs.size()) continue;
    bool same = true;
    for (size_t k = 0; k < r->segs.size() && same; ++k) {
      same = r->segs[k].kind == route->segs[k].kind &&
             (r->segs[k].kind != SegKind::Literal || r->segs[k].text == route->segs[k].text);
    }
    if (same) return bad("conflicts with an earlier registration of \"" + r->pattern + "\"");
  }
  routes_.push_back(std::move(route));
  return ok();
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return std::string(1, '/');
  // Backs the view p when a slash has to be added, so it must live until the function returns.
  std::string withSlash;
  if (!p.starts_with('/')) {
    withSlash.reserve(p.size() + 1);
    withSlash.push_back('/');
    withSlash.append(p);
    p = withSlash;
  }
  std::string np = lexicalClean(p);
  // lexicalClean drops a trailing slash, so "/a/b/" gets it back; "/a/../" is already "/" and must
  // not become "//".
  if (p.ends_with('/') && np != "/") np.push_back('/');
  return np;
}

void Router::serve(ResponseWriter& w, Request& r) const {
  // splitPath removes the first character unseen, so an empty path or one such as "*" has to be
  // stopped here.
  if (!r.path.starts_with('/')) {
    WriteTextError(w, 404, "404 page not found");
    return;
  }
  if (r.method != "CONNECT" && !literalPaths_) {
    std::string clean = cleanPath(r.path);
    if (clean != r.path) {
      std::string loc = escapePath(clean);
      if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
      w.headers().set("Location", loc);
      // Evaluated once and kept, because setting the header on the next line would turn the same
      // test false.
      bool body = (r.method == "GET" || r.method == "HEAD") && !w.headers().has("Content-Type");
      if (body) w.headers().set("Content-Type", "text/html; charset=utf-8");
      w.writeHeader(301);
      if (body) {
        std::string esc;
        for (char c : loc) {
          switch (c) {
            case '&': esc += "&amp;"; break;
            case '<': esc += "&lt;"; break;
            case '>': esc += "&gt;"; break;
            case '"': esc += "&#34;"; break;
            case '\'': esc += "&#39;"; break;
            default: esc.push_back(c);
          }
        }
        (void)w.write("<a href=\"" + esc + "\">Moved Permanently</a>.\n\n");
      }
      return;
    }
  }

  auto segs = splitPath(r.path);
  // Tiers in order: routes of the request's method, GET routes for a HEAD request,
  // routes for every method. Within a tier the most specific pattern wins.
  const Route* best[3] = {nullptr, nullptr, nullptr};
  // params is overwritten by each route tried, so every tier keeps its own copy of the winner's
  // values.
  std::vector<std::pair<std::string, std::string>> params, bestParams[3];
  std::set<std::string> allowed;
  for (const auto& rt : routes_) {
    if (!rt->match(segs, params)) continue;
    int tier;
    if (rt->method.empty()) tier = 2;
    else if (rt->method == r.method) tier = 0;
    else if (r.method == "HEAD" && rt->method == "GET") tier = 1;
    else {
      allowed.insert(rt->method);
      // A GET route also answers HEAD, so Allow has to name both; the set sorts them and removes
      // duplicates.
      if (rt->method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (!best[tier] || rt->compare(*best[tier]) < 0) {
      best[tier] = rt.get();
      bestParams[tier] = params;
    }
  }
  // A usable route in any tier outweighs the methods collected in allowed, which matter only when
  // all three are empty.
  for (int tier = 0; tier < 3; ++tier) {
    if (!best[tier]) continue;
    for (auto& p : bestParams[tier]) r.setParam(std::move(p.first), std::move(p.second));
    best[tier]->handler(w, r);
    return;
  }
  if (allowed.empty()) {
    WriteTextError(w, 404, "404 page not found");
    return;
  }
  // With GET and DELETE routes on the path, a POST gets "DELETE, GET, HEAD".
  std::string allow;
  for (const auto& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.headers().set("Allow", allow);
  WriteTextError(w, 405, "Method Not Allowed");
}

Handler Router::handler() const {
  // Captures the router's address and copies no routes, so the router must also stay where it is
  // while the handler is in use.
  return [this](ResponseWriter& w, Request& r) { serve(w, r); };
}

}  // namespace kivo::http

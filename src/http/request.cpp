/*
 * Turns a raw request target into the fields handlers use, and gives access to the body and the
 * route parameters. Body reads go through readBody to whichever source is attached, and readAll
 * repeats them until one returns 0. make joins both halves: it fills the fields, parses the target
 * and attaches an in-memory body.
 */
#include "http/request.hpp"

#include <algorithm>
#include <cstring>

namespace kivo::http {

Result<std::size_t> StringBody::read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::string Request::param(std::string_view name) const {
  for (const auto& p : params_)
    if (p.first == name) return p.second;
  return {};
}

void Request::setParam(std::string name, std::string value) {
  for (auto& p : params_) {
    if (p.first == name) {
      p.second = std::move(value);
      return;
    }
  }
  params_.emplace_back(std::move(name), std::move(value));
}

Result<std::size_t> Request::readBody(char* buf, std::size_t n) {
  // With n == 0 the source is left alone, so that 0 says nothing about the body's end.
  if (!body_ || n == 0) return std::size_t{0};
  return body_->read(buf, n);
}

Result<std::string> Request::readAll(std::size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto got = readBody(buf, sizeof buf);
    if (!got) return fail(got.error());
    if (*got == 0) return out;
    // Tested before appending, so the result stays within limit: exactly limit bytes pass, one
    // more fails.
    if (out.size() + *got > limit) return fail("http: request body too large");
    out.append(buf, *got);
  }
}

Status Request::setTarget(std::string_view t) {
  for (unsigned char c : t) {
    if (c <= 0x20 || c == 0x7f) return fail("http: invalid character in request target");
  }
  target.assign(t);
  if (t == "*") {
    rawPath.assign(1, '*');
    path.assign(1, '*');
    rawQuery.clear();
    query = Query{};
    return ok();
  }
  std::string_view rest = t;
  if (!rest.starts_with('/')) {
    // Absolute form: scheme "://" authority [path] ["?" query].
    auto scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return fail("http: malformed request target");
    rest.remove_prefix(scheme + 3);
    auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    // A host already set wins, which is why make copies the Host header first.
    if (host.empty()) host.assign(authority);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  auto q = rest.find('?');
  std::string_view p = rest.substr(0, q);
  rawQuery.assign(q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1));
  // An absolute target may have just a query, or nothing, after its authority; its path is then
  // "/".
  if (p.empty()) p = std::string_view("/", 1);
  if (!p.starts_with('/')) return fail("http: malformed request target");
  // The query was split off before decoding, so "%3F" in the path becomes '?' without starting a
  // query.
  auto decoded = unescapePath(p);
  if (!decoded) return fail("http: invalid URL escape in request target");
  rawPath.assign(p);
  path = std::move(*decoded);
  query = Query::parse(rawQuery);
  return ok();
}

Result<Request> Request::make(std::string m, std::string_view t, Headers h, std::string body) {
  Request r;
  r.method = std::move(m);
  r.headers = std::move(h);
  r.host = r.headers.get("Host");
  if (auto st = r.setTarget(t); !st) return fail(st.error());
  // Measured before the body is moved away below.
  if (!body.empty()) r.contentLength = body.size();
  r.remoteAddr = "127.0.0.1:1234";
  r.setBody(std::make_shared<StringBody>(std::move(body)));
  return r;
}

}  // namespace kivo::http

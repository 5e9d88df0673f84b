// An incoming HTTP request as a handler sees it.
//
// The header block is parsed up front; the body is NOT: readBody pulls it from the
// connection in pieces, so a body of several GiB is never held in memory. Chunked
// bodies arrive already decoded. The first readBody answers "Expect: 100-continue".
//
// Thread-safety: a Request belongs to the thread running its handler; do not share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "http/headers.hpp"

namespace kivo::http {

// Where a request body comes from. The server supplies one bound to its connection;
// tests may use StringBody.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes into buf; 0 means the body has ended. Errors when the client
  // went away or the framing is broken.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// A body held in memory (tests, internal requests).
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class Request {
 public:
  std::string method;        // "GET", "PUT", ... as sent (methods are case-sensitive)
  std::string target;        // the raw request target, "/b/k%20x?uploads"
  std::string path;          // percent-decoded path, no query: "/b/k x"
  std::string rawPath;       // the path as sent: "/b/k%20x"
  std::string rawQuery;      // the query as sent, without '?': "uploads"
  Query query;               // decoded query parameters
  Headers headers;           // request headers (names case-insensitive)
  std::string host;          // the Host header (or the authority of an absolute target)
  std::optional<std::uint64_t> contentLength;  // absent for chunked bodies and when not given
  std::string remoteAddr;    // "127.0.0.1:53122"
  unsigned version = 11;     // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string requestID;     // set by the RequestID layer; empty where it is not used
  // Cancelled when the server stops waiting for this request (its shutdown deadline
  // passed, or it is being destroyed). Long work (assembling an upload, waiting for a
  // render slot) checks it and gives up; a request made outside a server never ends.
  CancelToken ctx = CancelToken::make();

  std::string header(std::string_view name) const { return headers.get(name); }
  bool hasHeader(std::string_view name) const { return headers.has(name); }

  // A route wildcard's value ({bucket}, {id}, {key...}); "" when the route has none of that name.
  std::string param(std::string_view name) const;
  void setParam(std::string name, std::string value);

  // Streams the body: up to n bytes into buf, 0 at its end (also for requests
  // without a body).
  Result<std::size_t> readBody(char* buf, std::size_t n);
  // Reads the whole remaining body into memory. Only for bodies known to be small
  // (JSON documents); fails when it grows beyond `limit` bytes.
  Result<std::string> readAll(std::size_t limit = SIZE_MAX);

  void setBody(std::shared_ptr<BodySource> body) { body_ = std::move(body); }
  // The body source, for layers that wrap it (setBody with the wrapper).
  const std::shared_ptr<BodySource>& body() const { return body_; }

  // A request for tests: method, target ("/a/b?x=1"), headers and an in-memory body.
  // Content-Length is taken from the body when non-empty. Fails on a malformed target.
  static Result<Request> make(std::string method, std::string_view target, Headers headers = {},
                              std::string body = {});

  // Fills target, path, rawPath, rawQuery and query from a request target
  // (origin form "/p?q" or absolute form "http://h/p?q"). Fails on a malformed one.
  Status setTarget(std::string_view target);

 private:
  std::vector<std::pair<std::string, std::string>> params_;
  std::shared_ptr<BodySource> body_;
};

}  // namespace kivo::http

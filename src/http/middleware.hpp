// The layers in front of the handlers: CORS, the request id, and the request log with
// its recorder.
//
// Thread-safety: layers keep no shared mutable state; the returned handlers may run
// on any number of threads at once. A Recorder belongs to one request.
#pragma once

#include <functional>
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"

namespace kivo::http {

// Sets the cross-origin headers on every response (the fixed `allowOrigin` when not
// empty, else the request's Origin, else "*") and answers OPTIONS with 204 itself:
// such requests are neither routed nor logged.
Handler CORS(std::string allowOrigin, Handler next);

// The response writer the request log wraps around the real one: remembers the first
// status sent (200 until then) and whether anything was sent.
class Recorder : public ResponseWriter {
 public:
  explicit Recorder(ResponseWriter& inner) : inner_(inner) {}

  Headers& headers() override { return inner_.headers(); }
  void writeHeader(int code) override;
  Status write(std::string_view data) override;
  Status flush() override { return inner_.flush(); }
  Result<Hijacked*> hijack() override { return inner_.hijack(); }

  int status = 200;
  bool wroteHeader = false;

 private:
  ResponseWriter& inner_;
};

// Gives every request an id (16 upper-case hex digits, as S3 spells them: a random
// start per layer and a counter): kept in Request::requestID, answered as x-amz-request-id and
// x-amz-id-2 (clients record both in their error reports) and logged with the request,
// so a user's report can be matched to the log line.
Handler RequestID(Handler next);

// Passes the request on while open() is true; otherwise answers `status` with `text`
// as a plain-text reply (WriteTextError).
Handler OpenWhen(std::function<bool()> open, int status, std::string text, Handler next);

// Logs one record "request" per request after `next` returns, with method, path
// (decoded, no query), status and dur, and request_id when the request has one; ERROR
// for 5xx, WARN for 4xx, INFO otherwise.
// A hijacked connection (WebSocket) is logged once when its handler returns.
Handler Logging(Handler next);

}  // namespace kivo::http

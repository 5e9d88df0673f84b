/*
 * Builds handlers that wrap another handler, each closing over its settings and the next layer.
 * Code placed before next prepares the response or answers it outright, and code after next sees
 * the result. Logging learns that result by passing inward a Recorder, which forwards calls to the
 * real writer and notes the status.
 */
#include "http/middleware.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/bytes.hpp"
#include "http/util.hpp"
#include "logging/log.hpp"

namespace kivo::http {

Handler CORS(std::string allowOrigin, Handler next) {
  return [allowOrigin = std::move(allowOrigin), next = std::move(next)](ResponseWriter& w, Request& r) {
    auto& h = w.headers();
    std::string origin = allowOrigin;
    if (origin.empty()) origin = r.header("Origin");
    if (origin.empty()) origin.assign(1, '*');
    h.set("Access-Control-Allow-Origin", origin);
    h.set("Access-Control-Allow-Methods", "GET, PUT, POST, PATCH, DELETE, HEAD, OPTIONS");
    h.set("Access-Control-Allow-Headers", "Content-Type, Range, Authorization");
    h.set("Access-Control-Expose-Headers", "Accept-Ranges, Content-Range, Content-Length, ETag");
    if (r.method == "OPTIONS") {
      w.writeHeader(204);
      return;
    }
    next(w, r);
  };
}

void Recorder::writeHeader(int code) {
  // Keeps the first status, the one that is sent: 404 followed by 500 is logged as 404. The later
  // call is still passed on.
  if (!wroteHeader) {
    status = code;
    wroteHeader = true;
  }
  inner_.writeHeader(code);
}

Status Recorder::write(std::string_view data) {
  // Body bytes without a header imply 200, the initial status; marking it sent keeps a later
  // writeHeader from altering the record.
  if (!wroteHeader) wroteHeader = true;
  return inner_.write(data);
}

namespace {

// Request ids of one front: a random start and a counter, unique without a random
// draw per request.
class RequestIDs {
 public:
  RequestIDs() {
    if (auto r = bytes::random(4)) std::memcpy(&prefix_, r->data(), sizeof prefix_);
  }
  std::string next() {
    char out[17];
    // Relaxed order is enough, since fetch_add returns distinct numbers until the 32-bit counter
    // wraps. Prefix 0xABCD and count 26 give "0000ABCD0000001A".
    std::snprintf(out, sizeof out, "%08X%08X", prefix_, counter_.fetch_add(1, std::memory_order_relaxed));
    return out;
  }

 private:
  std::uint32_t prefix_ = 0;
  std::atomic<std::uint32_t> counter_{0};
};

}  // namespace

Handler RequestID(Handler next) {
  // ids is held by pointer because std::function needs a copyable target and an atomic cannot be
  // copied; copies of the handler draw from one counter.
  return [next = std::move(next), ids = std::make_shared<RequestIDs>()](ResponseWriter& w, Request& r) {
    r.requestID = ids->next();
    w.headers().set("x-amz-request-id", r.requestID);
    w.headers().set("x-amz-id-2", r.requestID);
    next(w, r);
  };
}

Handler OpenWhen(std::function<bool()> open, int status, std::string text, Handler next) {
  return [open = std::move(open), status, text = std::move(text), next = std::move(next)](ResponseWriter& w,
                                                                                         Request& r) {
    // An empty function counts as closed; calling it would throw.
    if (open && open()) return next(w, r);
    WriteTextError(w, status, text);
  };
}

Handler Logging(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    auto start = std::chrono::steady_clock::now();
    Recorder rec(w);
    // The status is final once this returns; a handler that sent nothing leaves 200. If it throws,
    // no record is written.
    next(rec, r);
    auto dur = std::chrono::steady_clock::now() - start;
    logging::Level level = rec.status >= 500   ? logging::Level::Error
                           : rec.status >= 400 ? logging::Level::Warn
                                               : logging::Level::Info;
    if (r.requestID.empty()) {
      logging::log(level, "request", {{"method", r.method}, {"path", r.path}, {"status", rec.status}, {"dur", dur}});
    } else {
      logging::log(level, "request",
                   {{"method", r.method},
                    {"path", r.path},
                    {"status", rec.status},
                    {"dur", dur},
                    {"request_id", r.requestID}});
    }
  };
}

}  // namespace kivo::http

#include "http/middleware.hpp"

#include <chrono>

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
  if (!wroteHeader) {
    status = code;
    wroteHeader = true;
  }
  inner_.writeHeader(code);
}

Status Recorder::write(std::string_view data) {
  if (!wroteHeader) wroteHeader = true;
  return inner_.write(data);
}

Handler Logging(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    auto start = std::chrono::steady_clock::now();
    Recorder rec(w);
    next(rec, r);
    auto dur = std::chrono::steady_clock::now() - start;
    logging::Level level = rec.status >= 500   ? logging::Level::Error
                           : rec.status >= 400 ? logging::Level::Warn
                                               : logging::Level::Info;
    logging::log(level, "request",
                 {{"method", r.method}, {"path", r.path}, {"status", rec.status}, {"dur", dur}});
  };
}

Handler gate(std::function<bool()> setupComplete, Handler next) {
  return [setupComplete = std::move(setupComplete), next = std::move(next)](ResponseWriter& w, Request& r) {
    if (setupComplete && setupComplete()) {
      next(w, r);
      return;
    }
    WriteTextError(w, 503, R"({"error":"setup required"})");
  };
}

}  // namespace kivo::http

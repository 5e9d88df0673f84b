// An in-memory ResponseWriter for handler tests: records the status, headers and
// body a handler produces.
//
// Thread-safety: one test thread.
#pragma once

#include <string>

#include "http/response.hpp"

namespace kivo::http {

class BufferedResponse : public ResponseWriter {
 public:
  Headers& headers() override { return headers_; }
  void writeHeader(int code) override {
    if (!wroteHeader) { status = code; wroteHeader = true; }
  }
  Status write(std::string_view data) override {
    if (!wroteHeader) writeHeader(200);
    body.append(data);
    return ok();
  }
  Status flush() override { return ok(); }
  Result<Hijacked*> hijack() override { return fail(ErrHijackNotSupported); }

  int status = 200;
  bool wroteHeader = false;
  std::string body;

 private:
  Headers headers_;
};

}  // namespace kivo::http

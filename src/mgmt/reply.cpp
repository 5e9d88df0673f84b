/*
 * Writes the management API's JSON answers and builds its setup gate. A refused body goes from
 * WriteJSONDecodeError through WriteJSONError to WriteJSONReply, so these errors share one body
 * shape and one place where the write result is dropped.
 */
#include "mgmt/reply.hpp"

#include <boost/json/object.hpp>

#include "http/middleware.hpp"
#include "http/util.hpp"

namespace kivo::mgmt {

void WriteJSONReply(http::ResponseWriter& w, int status, const boost::json::value& v) {
  (void)http::WriteJSON(w, status, v);  // see the header: the exchange keeps the error and closes
}

void WriteJSONError(http::ResponseWriter& w, int status, std::string_view msg) {
  boost::json::object o;
  o["error"] = msg;
  WriteJSONReply(w, status, o);
}

void WriteJSONDecodeError(http::ResponseWriter& w, const Error& e) {
  // Tested first, because the fallback below would report an oversized body as malformed JSON.
  if (e.is(http::ErrBodyTooLarge)) return WriteJSONError(w, 413, "request body too large");
  WriteJSONError(w, 400, "invalid JSON: " + e.message());
}

http::Handler gate(std::function<bool()> setupComplete, http::Handler next) {
  return http::OpenWhen(std::move(setupComplete), 503, R"({"error":"setup required"})", std::move(next));
}

}  // namespace kivo::mgmt

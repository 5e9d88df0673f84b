// The management API's own answers that are not a route's result: the JSON error
// body, the answer to a request body that is not the JSON it should be, and the setup
// gate in front of the routes that need a set-up node.
//
// Thread-safety: stateless functions; the gate keeps no mutable state and may run on
// any number of request threads.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <string_view>

#include "core/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace kivo::mgmt {

// A route's JSON answer (http::WriteJSON). A write that fails leaves its error in the
// exchange, which closes the connection once the handler returns: the client that
// should have read the answer is gone and there is nobody left to tell, so the result
// is not passed on.
void WriteJSONReply(http::ResponseWriter& w, int status, const boost::json::value& v);

// The management error body: {"error":msg}.
void WriteJSONError(http::ResponseWriter& w, int status, std::string_view msg);

// The answer to a body http::DecodeJSON refused: 413 when it was too large, else
// 400 "invalid JSON: <reason>".
void WriteJSONDecodeError(http::ResponseWriter& w, const Error& e);

// The setup gate: passes the request on when setupComplete() is true; otherwise
// answers 503 with the plain-text reply {"error":"setup required"}. The body reads
// like JSON but goes out as text/plain, the way the UI has always been answered.
http::Handler gate(std::function<bool()> setupComplete, http::Handler next);

}  // namespace kivo::mgmt

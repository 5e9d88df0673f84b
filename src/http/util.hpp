// Response utilities shared by every handler: XML and JSON answers, the plain-text
// error reply and the JSON request reader.
//
// Thread-safety: stateless functions.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace kivo::http {

inline constexpr std::string_view xmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// Content-Type application/xml, the status, the declaration line and a line feed,
// then `xmlText` (one already serialised element, written as given).
Status WriteXML(ResponseWriter& w, int status, std::string_view xmlText);

// Content-Type application/json, the status, the JSON text and a line feed; <, >, &
// (and U+2028, U+2029) inside strings are written as \u003c, \u003e, \u0026
// (\u2028, \u2029).
Status WriteJSON(ResponseWriter& w, int status, const boost::json::value& v);
// The JSON text WriteJSON sends, without the final line feed.
std::string jsonText(const boost::json::value& v);

// The plain-text error reply: text/plain; charset=utf-8, X-Content-Type-Options
// nosniff, no Content-Length, body msg + LF.
void WriteTextError(ResponseWriter& w, int status, std::string_view msg);

// The most a JSON request body may hold. Management requests are small settings
// documents; without a cap one request could make the node read hundreds of MB.
inline constexpr std::size_t MaxJSONBody = 1 << 20;
inline const ErrorKind ErrBodyTooLarge{"http: request body too large"};

// Decodes one JSON value from the request body, which must hold nothing after it but
// white space. A body of more than `limit` bytes (by its Content-Length, or as read)
// fails with ErrBodyTooLarge. Other errors are the reader's own text ("EOF",
// "unexpected EOF", "syntax error", "invalid character 'x' after top-level value"),
// without a prefix: the caller says what it was reading.
Result<boost::json::value> DecodeJSON(Request& r, std::size_t limit = MaxJSONBody);

// The member whose name equals `name` without regard to ASCII letter case; when
// several do, the last one (as a decoder assigning members in order would). nullptr
// when none.
const boost::json::value* findMemberCI(const boost::json::object& obj, std::string_view name);

// The HTTP date form of a time: "Tue, 15 Dec 2026 08:00:00 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);

// The standard reason phrase of a status ("Not Found"); "" for unknown codes.
std::string_view statusText(int status);

}  // namespace kivo::http

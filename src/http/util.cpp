/*
 * Encodes JSON values as text, writes complete XML, JSON and plain-text responses, and decodes
 * JSON request bodies under a size limit. The response writers share one order: headers, then
 * status, then the whole body in a single write. Encoding walks a value recursively and appends to
 * one string. Decoding feeds the body to a streaming parser piece by piece and accepts exactly one
 * value, with nothing but white space around it.
 */
#include "http/util.hpp"

#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <cmath>
#include <ctime>
#include <optional>

#include "core/text.hpp"

namespace kivo::http {

namespace {

// Numbers as the usual JSON encoders write them: the shortest text that reads back the
// same value, plain decimals between 1e-6 and 1e21, exponent form outside.
void appendDouble(std::string& out, double d) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // The longest text either form yields here is about 25 characters, so the conversion's error
  // code is not looked at.
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Zero is below 1e-6 but belongs in the plain form, as "0" and not "0e+00".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string t(buf, r.ptr);
    // "1e-07" -> "1e-7"
    size_t n = t.size();
    // Only negative exponents can carry the padding zero, because positive ones start at 21 here.
    // "1e-10" has '1' in that place and stays as it is.
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') t.erase(n - 2, 1);
    out += t;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Integers have their own cases so that they keep every digit: 9007199254740993 would turn into
// 9007199254740992 as a double. A double with no fraction, such as 3.0, is written as "3".
void appendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: appendDouble(out, v.get_double()); break;
    case boost::json::kind::string: text::appendJSONString(out, v.get_string()); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, e);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        text::appendJSONString(out, m.key());
        out.push_back(':');
        appendValue(out, m.value());
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string jsonText(const boost::json::value& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

// The XML declaration is added here, so xmlText must not bring its own. The result is that of the
// body write.
Status WriteXML(ResponseWriter& w, int status, std::string_view xmlText) {
  w.headers().set("Content-Type", "application/xml");
  w.writeHeader(status);
  std::string body;
  body.reserve(xmlDeclaration.size() + 1 + xmlText.size());
  body.append(xmlDeclaration);
  body.push_back('\n');
  body.append(xmlText);
  return w.write(body);
}

Status WriteJSON(ResponseWriter& w, int status, const boost::json::value& v) {
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(status);
  std::string body = jsonText(v);
  body.push_back('\n');
  return w.write(body);
}

void WriteTextError(ResponseWriter& w, int status, std::string_view msg) {
  auto& h = w.headers();
  // A length set earlier for the intended body would not fit the error text.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(msg);
  body.push_back('\n');
  (void)w.write(body);
}

namespace {

// These four are the only white space in JSON's grammar; std::isspace would also accept vertical
// tab and form feed.
bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first byte of `s` that is not JSON white space, if any.
std::optional<char> firstText(std::string_view s) {
  for (char c : s)
    if (!jsonSpace(c)) return c;
  return std::nullopt;
}

}  // namespace

Result<boost::json::value> DecodeJSON(Request& r, std::size_t limit) {
  // A declared length over the limit is refused before anything is read. A body without one is
  // caught by the running total below; exactly limit bytes are allowed in both cases.
  if (r.contentLength && *r.contentLength > limit) return fail(ErrBodyTooLarge);
  boost::json::parse_options opt;
  // Boost.JSON stops at 32 nested levels by default.
  opt.max_depth = 10000;
  boost::json::stream_parser p({}, opt);
  char buf[16 * 1024];
  boost::system::error_code ec;
  bool sawText = false;  // anything besides white space
  std::size_t total = 0;
  for (;;) {
    auto got = r.readBody(buf, sizeof buf);
    if (!got) return fail(got.error());
    total += *got;
    if (total > limit) return fail(ErrBodyTooLarge);
    // A read of zero bytes is the end of the body. A bare number such as 12 is not done until
    // finish is called, since more digits could have followed. The check for text comes before
    // that, to tell an empty body ("EOF") from a value cut short ("unexpected EOF").
    if (*got == 0) {
      if (p.done()) break;
      if (!sawText) return fail("EOF");
      p.finish(ec);
      if (ec == boost::json::error::incomplete) return fail("unexpected EOF");
      if (ec) return fail(ec.message());
      break;
    }
    std::string_view rest(buf, *got);
    // Must look at the whole piece before the parser's share is removed from rest.
    sawText = sawText || firstText(rest);
    // Once the value is complete, later pieces bypass the parser and are only checked for stray
    // text. For "{} x" the parser stops after the value and the 'x' left over is reported.
    if (!p.done()) {
      rest.remove_prefix(p.write_some(rest.data(), rest.size(), ec));
      if (ec) return fail(ec.message());
    }
    // The value is read to the end of the body: what follows it must be white space.
    if (auto c = firstText(rest); p.done() && c)
      return fail(std::string("invalid character '") + *c + "' after top-level value");
  }
  return p.release();
}

// The loop runs to the end on purpose of the result: the last match wins, and an exact spelling
// gets no preference. With {"Name":1,"NAME":2}, "name" finds 2. The pointer refers into obj, and
// is null when nothing matches.
const boost::json::value* findMemberCI(const boost::json::object& obj, std::string_view name) {
  const boost::json::value* found = nullptr;
  for (const auto& m : obj) {
    if (equalsFold(m.key(), name)) found = &m.value();
  }
  return found;
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  // text::httpDate is given milliseconds since the epoch; finer precision is cut off.
  return text::httpDate(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// An unlisted code gives an empty view, which callers have to expect. The views refer to string
// literals, so they stay valid for the whole run.
std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

}  // namespace kivo::http

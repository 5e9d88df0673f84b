/*
 * Checks the HTTP helpers against fixed output bytes and error texts. The writer tests fill a
 * BufferedResponse and compare its status, headers and body; the decoding tests go the other way,
 * from a Request made in memory through DecodeJSON to a value or an error. The rest cover the
 * lookup rules of headers, query strings and request targets. Each test builds its own objects, so
 * they share no state.
 */
#include "http/util.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "http/headers.hpp"
#include "http/testing.hpp"

namespace kivo::http {
namespace {

TEST(Util, WriteJSONEscapesAndEndsWithLineFeed) {
  BufferedResponse w;
  boost::json::object o;
  o["html"] = "<a href=\"x\">&</a>";
  o["ctl"] = "a\nb\tc\x01";
  // The compiler turns this escape into the character's UTF-8 bytes, while the raw literal
  // expected below keeps it as six plain characters, so the test shows the writer doing the
  // escaping.
  o["ls"] = "x\u2028y";
  o["n"] = 42;
  o["f"] = 1.5;
  o["tiny"] = 1e-7;
  o["big"] = 1e21;
  // 0xFF never occurs in UTF-8; the writer has to replace it with an escaped U+FFFD rather than
  // fail.
  o["bad"] = std::string("\xff");
  ASSERT_TRUE(WriteJSON(w, 201, o));
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.headers().get("content-type"), "application/json");
  // The JSON object keeps insertion order, which lets the whole body be compared as one string.
  EXPECT_EQ(w.body,
            R"({"html":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","ctl":"a\nb\tc\u0001","ls":"x\u2028y",)"
            R"("n":42,"f":1.5,"tiny":1e-7,"big":1e+21,"bad":"\ufffd"})"
            "\n");
}

// The management JSON error body is tested with the management API (tests/mgmt).
TEST(Util, WriteTextError) {
  BufferedResponse t;
  // A stale length of 99 would contradict the 27 bytes written below, so the writer has to drop
  // it.
  t.headers().set("Content-Length", "99");
  WriteTextError(t, 503, R"({"error":"setup required"})");
  EXPECT_EQ(t.status, 503);
  EXPECT_FALSE(t.headers().has("Content-Length"));
  EXPECT_EQ(t.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(t.headers().get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(t.body, "{\"error\":\"setup required\"}\n");
}

TEST(Util, WriteXML) {
  BufferedResponse w;
  ASSERT_TRUE(WriteXML(w, 200, "<A><B>1</B></A>"));
  EXPECT_EQ(w.headers().get("Content-Type"), "application/xml");
  EXPECT_EQ(w.body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<A><B>1</B></A>");
}

TEST(Util, DecodeJSON) {
  struct Case {
    std::string body;
    bool ok;
    std::string want;  // serialised value or error text
  };
  // A blank body gives EOF, one that stops inside a value gives unexpected EOF, and text after a
  // complete value is reported by its first character.
  const Case cases[] = {
      {R"({"Name":"a","x":[1,2]})", true, R"({"Name":"a","x":[1,2]})"},
      {"  {\"a\":1} \r\n\t", true, R"({"a":1})"},
      {R"(  {"a":1} trailing garbage {)", false, "invalid character 't' after top-level value"},
      {R"({"a":1}{"b":2})", false, "invalid character '{' after top-level value"},
      {"7", true, "7"},
      {"7 x", false, "invalid character 'x' after top-level value"},
      {"", false, "EOF"},
      {"   \n", false, "EOF"},
      {R"({"a":)", false, "unexpected EOF"},
      {R"({"a" 1})", false, "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto req = Request::make("POST", "/x", {}, c.body);
    ASSERT_TRUE(req);
    auto v = DecodeJSON(*req);
    ASSERT_EQ(v.has_value(), c.ok) << (v ? jsonText(*v) : v.error().message());
    if (c.ok) { EXPECT_EQ(jsonText(*v), c.want); }
    else if (!c.want.empty()) { EXPECT_EQ(v.error().message(), c.want); }
  }
}

TEST(Util, DecodeJSONStreamsLargeBodies) {
  // 9 + 3145728 + 8 bytes make 3145745, under the 4194304 passed below. The member n follows the
  // long string, so finding it shows that decoding got past the data.
  std::string big = "{\"data\":\"" + std::string(3 * 1024 * 1024, 'x') + "\",\"n\":1}";
  auto req = Request::make("POST", "/x", {}, big);
  ASSERT_TRUE(req);
  auto v = DecodeJSON(*req, 4 << 20);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->as_object().at("n").as_int64(), 1);
}

// The cap counts every byte of the body, white space after the value too, and is
// checked against a declared length before anything is read.
TEST(Util, DecodeJSONCapsTheBody) {
  const std::string value = "{\"a\":1}";
  struct Case {
    std::string body;
    bool fits;
  };
  // value is 7 bytes, so the padding makes bodies of exactly MaxJSONBody and of one byte more; the
  // last is a string of MaxJSONBody + 2 bytes, quotes included.
  const Case cases[] = {
      {value + std::string(MaxJSONBody - value.size(), ' '), true},
      {value + std::string(MaxJSONBody - value.size() + 1, ' '), false},
      {"\"" + std::string(MaxJSONBody, 'x') + "\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    auto req = Request::make("POST", "/x", {}, c.body);
    ASSERT_TRUE(req);
    auto v = DecodeJSON(*req);
    EXPECT_EQ(v.has_value(), c.fits);
    if (!c.fits) { EXPECT_TRUE(v.error().is(ErrBodyTooLarge)) << v.error().message(); }
  }
  auto declared = Request::make("POST", "/x", {}, value);
  ASSERT_TRUE(declared);
  // The body is still 7 bytes and would decode, so only the declared length can cause the error.
  declared->contentLength = MaxJSONBody + 1;
  EXPECT_TRUE(DecodeJSON(*declared).error().is(ErrBodyTooLarge));
}

TEST(Util, FindMemberCI) {
  auto v = boost::json::parse(R"({"device_name":"a","DEVICE_NAME":"b","other":1})").as_object();
  const auto* m = findMemberCI(v, "Device_Name");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->as_string(), "b");  // the last match, as a decoder assigning in order ends with
  EXPECT_EQ(findMemberCI(v, "missing"), nullptr);
  EXPECT_NE(findMemberCI(v, "OTHER"), nullptr);
}

TEST(Util, HeadersAndQuery) {
  Headers h;
  h.set("content-type", "a");
  h.add("X-Amz-Meta-Foo", "1");
  h.add("x-amz-meta-foo", "2");
  EXPECT_EQ(h.entries()[0].first, "Content-Type");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.values("x-amz-meta-FOO"), (std::vector<std::string>{"1", "2"}));
  h.set("X-AMZ-META-FOO", "3");
  EXPECT_EQ(h.values("x-amz-meta-foo"), (std::vector<std::string>{"3"}));
  h.del("x-amz-meta-foo");
  EXPECT_FALSE(h.has("X-Amz-Meta-Foo"));

  // A name without an equals sign is present with an empty value, get returns the first of two
  // prefix values, and only the pair with the bad escape is dropped.
  auto q = Query::parse("uploads&prefix=a%2Fb+c&delete=&list-type=2&prefix=second&bad=%zz");
  EXPECT_TRUE(q.has("uploads"));
  EXPECT_EQ(q.get("uploads"), "");
  EXPECT_TRUE(q.has("delete"));
  EXPECT_EQ(q.get("prefix"), "a/b c");
  EXPECT_EQ(q.values("prefix").size(), 2u);
  EXPECT_EQ(q.get("list-type"), "2");
  EXPECT_FALSE(q.has("bad"));
  EXPECT_FALSE(q.has("Uploads"));
}

TEST(Util, RequestTarget) {
  auto r = Request::make("GET", "/b/k%20x?preview&w=100");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/b/k x");
  EXPECT_EQ(r->rawPath, "/b/k%20x");
  EXPECT_EQ(r->rawQuery, "preview&w=100");
  EXPECT_TRUE(r->query.has("preview"));
  EXPECT_EQ(r->query.get("w"), "100");
  // An absolute target supplies the host, port included, and leaves /a as the path.
  auto abs = Request::make("GET", "http://example.test:1/a?b=1");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->path, "/a");
  EXPECT_EQ(abs->host, "example.test:1");
  EXPECT_FALSE(Request::make("GET", "/a%zz"));
  EXPECT_FALSE(Request::make("GET", "nopath"));
}

}  // namespace
}  // namespace kivo::http

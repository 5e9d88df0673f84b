/*
 * Runs the middleware around small handlers and looks at the buffered response and the captured
 * log lines. The handlers are nested as a server would nest them, because the order matters: CORS
 * outside Logging keeps OPTIONS out of the log, and RequestID outside Logging lets the log line
 * carry the id. A CaptureLogs object is created before the requests whose records a test wants to
 * read.
 */
#include "http/middleware.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "http/testing.hpp"
#include "http/util.hpp"
#include "logging/capture.hpp"

namespace kivo::http {
namespace {

using logging::CaptureLogs;

Request req(std::string method, std::string target, Headers h = {}) {
  auto r = Request::make(std::move(method), target, std::move(h));
  EXPECT_TRUE(r);
  return std::move(*r);
}

TEST(CORS, OriginModesAndHeaders) {
  struct Case {
    std::string allow;
    std::string origin;  // "" = no Origin header
    std::string want;
  };
  // An empty allow value answers with the caller's Origin, or "*" when there is none. A fixed
  // value is sent whatever the caller's Origin is, even when the two differ.
  const Case cases[] = {
      {"", "http://app.example", "http://app.example"},  // S3: echo the caller
      {"", "", "*"},
      {"http://localhost:24430", "http://evil.example", "http://localhost:24430"},  // management: fixed
      {"http://localhost:24430", "", "http://localhost:24430"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto h = CORS(c.allow, [&](ResponseWriter& w, Request&) {
      ++calls;
      w.writeHeader(200);
    });
    Headers in;
    if (!c.origin.empty()) in.set("Origin", c.origin);
    BufferedResponse w;
    // A value set earlier must be replaced, not joined by a second one; the check on values()
    // below therefore expects a list of exactly one entry.
    w.headers().set("Access-Control-Allow-Origin", "stale");
    auto r = req("GET", "/x", in);
    h(w, r);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(w.headers().values("Access-Control-Allow-Origin"), std::vector<std::string>{c.want});
    EXPECT_EQ(w.headers().get("Access-Control-Allow-Methods"), "GET, PUT, POST, PATCH, DELETE, HEAD, OPTIONS");
    EXPECT_EQ(w.headers().get("Access-Control-Allow-Headers"), "Content-Type, Range, Authorization");
    EXPECT_EQ(w.headers().get("Access-Control-Expose-Headers"), "Accept-Ranges, Content-Range, Content-Length, ETag");
  }
}

TEST(CORS, OptionsAnswered204NotRoutedNotLogged) {
  CaptureLogs logs;
  std::atomic<int> calls{0};
  // CORS answers the request itself with 204 and calls nothing further in, so both the counter and
  // the log stay empty.
  auto chain = CORS("", Logging([&](ResponseWriter& w, Request&) {
    ++calls;
    w.writeHeader(200);
  }));
  BufferedResponse w;
  auto r = req("OPTIONS", "/anything/at/all");
  chain(w, r);
  EXPECT_EQ(w.status, 204);
  EXPECT_TRUE(w.body.empty());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(logs.withMsg("request").empty());
  EXPECT_EQ(w.headers().get("Access-Control-Allow-Origin"), "*");
}

TEST(Logging, RecordPerRequestWithLevelByStatus) {
  struct Case {
    Handler h;
    int status;
    const char* level;
  };
  // The level follows the status: 200 and 301 give INFO, 404 and 499 WARN, 500 and 503 ERROR. A
  // handler that writes a body without a status, or does nothing at all, is recorded as 200.
  const Case cases[] = {
      {[](ResponseWriter& w, Request&) { (void)w.write("body without WriteHeader"); }, 200, "INFO"},
      {[](ResponseWriter&, Request&) {}, 200, "INFO"},
      {[](ResponseWriter& w, Request&) { w.writeHeader(301); }, 301, "INFO"},
      {[](ResponseWriter& w, Request&) { WriteTextError(w, 404, "nope"); }, 404, "WARN"},
      {[](ResponseWriter& w, Request&) { w.writeHeader(499); }, 499, "WARN"},
      {[](ResponseWriter& w, Request&) { WriteTextError(w, 503, R"({"error":"setup required"})"); }, 503, "ERROR"},
      {[](ResponseWriter& w, Request&) {
         w.writeHeader(500);
         w.writeHeader(200);  // later calls do not change the recorded status
       },
       500, "ERROR"},
  };
  for (const auto& c : cases) {
    CaptureLogs logs;
    BufferedResponse w;
    auto r = req("PUT", "/photos/a%20b.jpg?x=1");
    Logging(c.h)(w, r);
    auto lines = logs.withMsg("request");
    ASSERT_EQ(lines.size(), 1u);
    const auto& line = lines[0];
    EXPECT_EQ(CaptureLogs::value(line, "level"), c.level) << line;
    EXPECT_EQ(CaptureLogs::value(line, "method"), "PUT");
    // The logged path is decoded and has no query: "/photos/a%20b.jpg?x=1" becomes "/photos/a
    // b.jpg".
    EXPECT_EQ(CaptureLogs::value(line, "path"), "/photos/a b.jpg");
    EXPECT_EQ(CaptureLogs::value(line, "status"), std::to_string(c.status));
    auto dur = CaptureLogs::value(line, "dur");
    ASSERT_TRUE(dur);
    EXPECT_TRUE(dur->ends_with("s")) << *dur;  // ns, µs, ms or s
  }
}

TEST(RequestID, EveryRequestGetsItsOwnIdAnsweredAndLogged) {
  CaptureLogs logs;
  std::string seenByHandler;
  // The id must already be in the request when the inner handler runs, so that handler, log and
  // response headers all show the same one.
  auto chain = RequestID(Logging([&](ResponseWriter& w, Request& r) {
    seenByHandler = r.requestID;
    w.writeHeader(404);
  }));
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    BufferedResponse w;
    auto r = req("GET", "/b/k");
    chain(w, r);
    auto id = w.headers().get("x-amz-request-id");
    // Sixteen characters, and the next check allows only upper-case hexadecimal digits.
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    EXPECT_EQ(w.headers().get("x-amz-id-2"), id);
    EXPECT_EQ(seenByHandler, id);
    ids.push_back(id);
  }
  EXPECT_NE(ids[0], ids[1]);
  auto lines = logs.withMsg("request");
  ASSERT_EQ(lines.size(), 2u);
  // Records come in request order, so the second line belongs to the second id.
  EXPECT_EQ(CaptureLogs::value(lines[1], "request_id"), ids[1]);
}

// The Recorder wraps another writer and must hand on that writer's refusal unchanged, so that
// callers can still recognise it by its error kind and not just by its text.
TEST(Recorder, HijackNotSupportedPassesThrough) {
  BufferedResponse inner;
  Recorder rec(inner);
  auto h = rec.hijack();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "hijack not supported");
  EXPECT_TRUE(h.error().is(ErrHijackNotSupported));
}

}  // namespace
}  // namespace kivo::http

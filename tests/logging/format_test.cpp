/*
 * Pins down the exact text of log records, from single values up to whole lines, and the choice of
 * level from the environment. Most tests are tables of input and expected output, with the input
 * printed on failure to identify the row. Time zone and LOG_LEVEL are process-wide state, so the
 * tests that change them set them just before use and restore or unset them afterwards. The last
 * tests send records through CaptureLogs and read single values back out of the captured lines.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "logging/capture.hpp"
#include "logging/log.hpp"
#include "logging/sink.hpp"

namespace kivo::logging {
namespace {

using namespace std::chrono_literals;

// appendQuoted appends to an existing string; starting from an empty one isolates the text of a
// single value.
std::string logfmt(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

TEST(Format, Quoting) {
  struct Case {
    std::string in, want;
  };
  // Spaces, equals signs, double quotes, control characters, invalid UTF-8 and the empty string
  // force quotes; printable Unicode stays bare. Backslashes are doubled only once something else
  // forces quotes. In \xc3\x28 the second byte cannot continue the sequence, so only the first is
  // escaped and the parenthesis is kept.
  const Case cases[] = {
      {"request", "request"},
      {"", R"("")"},
      {"kivo-node starting", R"("kivo-node starting")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"say\"", R"("say\"")"},
      {R"(C:\data)", R"(C:\data)"},  // a backslash alone stays bare
      {R"(C:\my data)", R"("C:\\my data")"},
      {"two\nlines", R"("two\nlines")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"bell\a", R"("bell\a")"},
      {"del\x7f", R"("del\x7f")"},
      {"bad\xff utf8", R"("bad\xff utf8")"},
      {"\xc3\x28", R"("\xc3(")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"Привет", "Привет"},
      {"фото.jpg", "фото.jpg"},
      {"\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7"},    // camera emoji
      {"nb\xC2\xA0space", R"("nb\u00a0space")"},  // no-break space
      {"zw\xE2\x80\x8Bsp", R"("zw\u200bsp")"},   // zero-width space
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},      // replacement character: quoted, kept
      {"priv\xF3\xB0\x80\x80", R"("priv\U000f0000")"},
      {"path/to/obj-1_2.3", "path/to/obj-1_2.3"},
  };
  for (const Case& c : cases) EXPECT_EQ(logfmt(c.in), c.want) << c.in;
}

TEST(Format, DurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Below one second a single unit with a fraction is used. From one minute up, smaller units are
  // written even when zero, as in 1h0m0s. The minimum int64 value has no positive counterpart, so
  // simply negating it would overflow; its full magnitude must still be printed.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"},
      {1ms, "1ms"},
      {12345678ns, "12.345678ms"},
      {2s, "2s"},
      {1500ms, "1.5s"},
      {62500ms, "1m2.5s"},
      {1h, "1h0m0s"},
      {1h + 1s, "1h0m1s"},
      {25h + 61s + 1ns, "25h1m1.000000001s"},
      {-1500us, "-1.5ms"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.d.count();
}

// Runs fn with TZ set to tz, then puts the old zone back.
template <typename F>
void withTZ(const char* tz, F fn) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned. Afterwards the old pointer
  // serves only as a flag for whether TZ was set at all.
  std::string saved = old ? old : "";
  ::setenv("TZ", tz, 1);
  ::tzset();
  fn();
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(Format, TimeIsLocalRFC3339WithMillis) {
  // 2026-12-14T10:20:06.123999 UTC: fractions are truncated, not rounded.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797243606)) + 123999us;
  withTZ("UTC0", [&] { EXPECT_EQ(rfc3339Millis(t), "2026-12-14T10:20:06.123Z"); });
  // POSIX zone strings count hours west of UTC as positive, so -5:30 here means +05:30 in the
  // output: 10:20 becomes 15:50.
  withTZ("IST-5:30", [&] { EXPECT_EQ(rfc3339Millis(t), "2026-12-14T15:50:06.123+05:30"); });
  withTZ("EST5", [&] { EXPECT_EQ(rfc3339Millis(t), "2026-12-14T05:20:06.123-05:00"); });
  // Offsets that cross midnight or a year boundary.
  auto late = std::chrono::system_clock::time_point(std::chrono::seconds(1797243606 + 12 * 3600));
  // Twelve hours later is 22:20:06 UTC; nine more hours give 07:20:06 on the following day.
  withTZ("JST-9", [&] { EXPECT_EQ(rfc3339Millis(late), "2026-12-15T07:20:06.000+09:00"); });
  auto newYear = std::chrono::system_clock::time_point(std::chrono::seconds(1798761600));  // 2027-01-01T00:00Z
  withTZ("HST10", [&] { EXPECT_EQ(rfc3339Millis(newYear), "2026-12-31T14:00:00.000-10:00"); });
  auto whole = std::chrono::system_clock::time_point(std::chrono::seconds(1797243606));
  // A whole second still prints three zero digits, which keeps the field width constant.
  withTZ("UTC0", [&] { EXPECT_EQ(rfc3339Millis(whole), "2026-12-14T10:20:06.000Z"); });
}

TEST(Format, RecordLine) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797243606)) + 5ms;
  withTZ("UTC0", [&] {
    Error err = Error::wrap("store: write blob", Error("disk full"));
    // The byte count is the largest uint64 value and would turn negative if it passed through a
    // signed type. Keys follow the same quoting rule as values, and a wrapped error prints its
    // context, a colon and its cause.
    EXPECT_EQ(formatRecord(t, Level::Info, "request",
                           {{"method", "GET"},
                            {"path", "/api/v1/my bucket"},
                            {"status", 200},
                            {"bytes", std::uint64_t{18446744073709551615ULL}},
                            {"ok", true},
                            {"duration", 1500us},
                            {"err", err},
                            {"empty", ""},
                            {"odd key", -3}}),
              "time=2026-12-14T10:20:06.005Z level=INFO msg=request method=GET path=\"/api/v1/my bucket\" "
              "status=200 bytes=18446744073709551615 ok=true duration=1.5ms "
              "err=\"store: write blob: disk full\" empty=\"\" \"odd key\"=-3");
    EXPECT_EQ(formatRecord(t, Level::Warn, "file logging disabled", {}),
              "time=2026-12-14T10:20:06.005Z level=WARN msg=\"file logging disabled\"");
    // The first 30 characters are "time=" (5), the timestamp (24) and a space, so the comparison
    // starts at the level.
    EXPECT_EQ(formatRecord(t, Level::Debug, "x", {}).substr(30), "level=DEBUG msg=x");
    EXPECT_EQ(formatRecord(t, Level::Error, "x", {}).substr(30), "level=ERROR msg=x");
  });
}

// The event log's entry text (the event log keeps time and level itself), and the
// journal's priorities.
TEST(Format, PlainRecordAndSyslogPriorities) {
  Error err = Error::wrap("listen tcp :24420", Error("bind: address already in use"));
  // Nothing is quoted or escaped in this form: spaces and the backslash pass through unchanged, so
  // the text is for reading and cannot be split back into fields reliably.
  EXPECT_EQ(plainRecord("service stopped with error", {{"err", err}, {"path", "C:\\My Data"}, {"n", 3},
                                                       {"ok", false}, {"took", 1500ms}}),
            "service stopped with error err=listen tcp :24420: bind: address already in use path=C:\\My Data n=3 "
            "ok=false took=1.5s");
  EXPECT_EQ(plainRecord("kivo-node starting", {}), "kivo-node starting");
  // Standard syslog severities, where a lower number is more severe. 5 (notice) has no matching
  // level and is skipped.
  EXPECT_EQ(syslogPriority(Level::Error), 3);
  EXPECT_EQ(syslogPriority(Level::Warn), 4);
  EXPECT_EQ(syslogPriority(Level::Info), 6);
  EXPECT_EQ(syslogPriority(Level::Debug), 7);
}

TEST(Format, Floats) {
  struct Case {
    double v;
    std::string want;
  };
  // The rows sit on both sides of the switch to exponent form: 100000 and 0.0001 stay plain, 1e6
  // and 1e-5 do not.
  const Case cases[] = {
      {0.5, "0.5"},   {100000, "100000"}, {1e6, "1e+06"},  {1234567, "1.234567e+06"},
      {1e-5, "1e-05"}, {0.0001, "0.0001"}, {-2.25, "-2.25"}, {0, "0"},
      {std::nan(""), "NaN"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"},
  };
  for (const Case& c : cases) {
    std::string line = formatRecord({}, Level::Info, "m", {{"v", c.v}});
    // The offset 3 skips " v=" itself. The attribute is the last one, so the rest of the line is
    // exactly the value.
    EXPECT_EQ(line.substr(line.find(" v=") + 3), c.want) << c.v;
  }
}

TEST(Level, FromEnvAndFiltering) {
  struct Case {
    const char* env;  // nullptr: unset
    Level want;
  };
  // Matching ignores case and surrounding whitespace, and unknown words give Info just like an
  // unset variable.
  const Case cases[] = {
      {nullptr, Level::Info},     {"", Level::Info},          {"info", Level::Info},
      {"debug", Level::Debug},    {" DEBUG\n", Level::Debug}, {"warn", Level::Warn},
      {"  WARNING  ", Level::Warn}, {"Error", Level::Error},  {"trace", Level::Info},
      {"fatal", Level::Info},
  };
  for (const Case& c : cases) {
    // setenv needs a real string, so a null entry removes the variable; the empty string is a
    // separate row.
    if (c.env) ::setenv("LOG_LEVEL", c.env, 1);
    else ::unsetenv("LOG_LEVEL");
    EXPECT_EQ(LevelFromEnv(), c.want) << (c.env ? c.env : "(unset)");
  }
  ::unsetenv("LOG_LEVEL");

  // WARNING keeps WARN and ERROR only; trace falls back to INFO and above.
  for (auto [env, want] : {std::pair{" WARNING ", std::vector<std::string>{"w", "e"}},
                           std::pair{"trace", std::vector<std::string>{"i", "w", "e"}}}) {
    ::setenv("LOG_LEVEL", env, 1);
    // Built inside the loop, after setenv, so each row captures at the level it has just set.
    CaptureLogs cap(LevelFromEnv());
    debug("d");
    info("i");
    warn("w");
    error("e");
    std::vector<std::string> got;
    for (auto& l : cap.lines()) got.push_back(*CaptureLogs::value(l, "msg"));
    EXPECT_EQ(got, want) << env;
    EXPECT_EQ(enabled(Level::Debug), false);
  }
  ::unsetenv("LOG_LEVEL");
}

TEST(Capture, ValueParsesQuotedAndBare) {
  CaptureLogs cap;
  info("kivo-node starting", {{"version", "1.4.2"}, {"dir", "C:\\my \"data\""}});
  ASSERT_EQ(cap.withMsg("kivo-node starting").size(), 1u);
  std::string line = cap.lines().at(0);
  EXPECT_EQ(CaptureLogs::value(line, "version"), "1.4.2");
  // The space and quotes in this value force quoting with escapes in the line; value must undo
  // both to return the original text.
  EXPECT_EQ(CaptureLogs::value(line, "dir"), "C:\\my \"data\"");
  EXPECT_EQ(CaptureLogs::value(line, "level"), "INFO");
  // A missing key yields nullopt, which keeps it distinct from a key with an empty value.
  EXPECT_EQ(CaptureLogs::value(line, "missing"), std::nullopt);
}

}  // namespace
}  // namespace kivo::logging

/*
 * Turns conditional headers into a decision, for reads at once and for writes later.
 * readConditions collects the headers, with dates already parsed, into a Conditions value that
 * evaluateRead weighs against an object's ETag and time. writeCondition instead wraps that value
 * in a callback that judges the current version when it is called, and writeConditionError later
 * maps the callback's failure to an S3 answer. Both paths compare tags through etagListMatches.
 */
#include "s3/conditions.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/text.hpp"

namespace kivo::s3 {

namespace {

// Keeps an absent header apart from one sent empty: an empty If-Match is still a condition, and
// one that no ETag meets.
std::optional<std::string> headerIf(const http::Request& r, const std::string& name) {
  if (!r.hasHeader(name)) return std::nullopt;
  return r.header(name);
}

// Case-sensitive, and counted from 1 as std::chrono::month expects: "Nov" gives 11.
std::optional<int> monthIndex(const char* name) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (std::strcmp(name, kMonths[i]) == 0) return i + 1;
  return std::nullopt;
}

std::optional<std::int64_t> unixSeconds(int year, const char* month, int day, int h, int m, int s) {
  using namespace std::chrono;
  auto mon = monthIndex(month);
  // Second 60 is let through for leap seconds and counts as second 0 of the next minute.
  if (!mon || h > 23 || m > 59 || s > 60 || h < 0 || m < 0 || s < 0) return std::nullopt;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(*mon)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // Rejects days the month lacks, such as 30 Feb, which the field widths alone let through.
  if (!ymd.ok()) return std::nullopt;
  // 6 Nov 1994 is day 9075 since the epoch, so 08:49:37 gives 9075 * 86400 + 31777 = 784111777.
  return sys_days{ymd}.time_since_epoch().count() * 86400LL + h * 3600LL + m * 60LL + s;
}

// One entity tag of a list, without W/ and quotes.
std::string_view bareTag(std::string_view t) {
  t = text::trimSpace(t);
  // The weak mark goes before the quotes are tested, so W/"abc", "abc" and abc all reduce to abc
  // and compare equal.
  if (t.starts_with("W/")) t.remove_prefix(2);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return t;
}

}  // namespace

Conditions readConditions(const http::Request& r, std::string_view prefix) {
  const std::string p(prefix);
  auto date = [&](const char* name) -> std::optional<std::int64_t> {
    auto v = headerIf(r, p + name);
    // A date that does not parse ends up as nullopt, just like a header that was not sent.
    return v ? parseHTTPDate(*v) : std::nullopt;
  };
  return Conditions{headerIf(r, p + "if-match"), headerIf(r, p + "if-none-match"), date("if-modified-since"),
                    date("if-unmodified-since")};
}

std::optional<std::int64_t> parseHTTPDate(std::string_view s) {
  s = text::trimSpace(s);
  if (s.size() > 64) return std::nullopt;
  // sscanf needs a terminated string, which a view does not promise.
  const std::string in(s);
  char wk[16], mon[4];
  int day = 0, year = 0, h = 0, m = 0, sec = 0, used = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (std::sscanf(in.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT%n", wk, &day, mon, &year, &h, &m, &sec, &used) == 7 &&
      used == static_cast<int>(in.size()))
    return unixSeconds(year, mon, day, h, m, sec);
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  used = 0;
  if (std::sscanf(in.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d GMT%n", wk, &day, mon, &year, &h, &m, &sec,
                  &used) == 7 &&
      used == static_cast<int>(in.size()))
    return unixSeconds(year + (year < 70 ? 2000 : 1900), mon, day, h, m, sec);
  // asctime: "Sun Nov  6 08:49:37 1994"
  used = 0;
  if (std::sscanf(in.c_str(), "%3s %3s %2d %2d:%2d:%2d %4d%n", wk, mon, &day, &h, &m, &sec, &year, &used) == 7 &&
      used == static_cast<int>(in.size()))
    return unixSeconds(year, mon, day, h, m, sec);
  return std::nullopt;
}

bool etagListMatches(std::string_view list, std::string_view etag) {
  if (text::trimSpace(list) == "*") return true;
  const std::string_view want = bareTag(etag);
  while (true) {
    auto comma = list.find(',');
    // Empty pieces, as in "a,,b" or an empty list, are skipped so that they cannot match an empty
    // ETag.
    if (auto t = bareTag(list.substr(0, comma)); !t.empty() && t == want) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

Verdict evaluateRead(const Conditions& c, std::string_view etag, std::int64_t modifiedMs) {
  // Without dropping the milliseconds, an object changed at 784111777500 would look newer than the
  // 784111777 a client echoes back, and would be sent again.
  const std::int64_t modified = modifiedMs / 1000;
  // A present If-Match silences If-Unmodified-Since even when it matches; a pass here still goes
  // on to the If-None-Match tests.
  if (c.ifMatch) {
    if (!etagListMatches(*c.ifMatch, etag)) return Verdict::PreconditionFailed;
  } else if (c.ifUnmodifiedSince && modified > *c.ifUnmodifiedSince) {
    return Verdict::PreconditionFailed;
  }
  if (c.ifNoneMatch) {
    if (etagListMatches(*c.ifNoneMatch, etag)) return Verdict::NotModified;
  } else if (c.ifModifiedSince && modified <= *c.ifModifiedSince) {
    return Verdict::NotModified;
  }
  return Verdict::Proceed;
}

std::expected<store::WriteCondition, S3Error> writeCondition(const http::Request& r) {
  const Conditions c = readConditions(r);
  if (c.ifNoneMatch && text::trimSpace(*c.ifNoneMatch) != "*")
    return std::unexpected(s3err::NotImplemented("If-None-Match on a write takes only *"));
  if (!c.ifMatch && !c.ifNoneMatch) return store::WriteCondition{};
  // Captures the conditions by value because the callback outlives this call. A null current means
  // the key has no object. With both headers set no write passes: an existing object fails the
  // first test, a missing one the If-Match test.
  return [c](const store::Version* current, const store::Version&) -> Status {
    if (c.ifNoneMatch && current) return fail(Error(ErrPreconditionFailed, "If-None-Match"));
    if (c.ifMatch) {
      if (!current) return fail(ErrConditionNoObject);
      if (!etagListMatches(*c.ifMatch, current->ETag)) return fail(Error(ErrPreconditionFailed, "If-Match"));
    }
    return ok();
  };
}

std::optional<S3Error> writeConditionError(const Error& e, std::string_view bucket, std::string_view key) {
  for (const Error* cause = &e; cause; cause = cause->cause()) {
    // Kinds are compared by address, which works because the inline constant is one object across
    // the program. The matching cause's own message, not the outermost one, goes into the 412
    // answer.
    if (cause->kind() == &ErrPreconditionFailed) return s3err::PreconditionFailed(cause->message());
  }
  if (e.is(ErrConditionNoObject)) return s3err::NoSuchKey(bucket, key);
  return std::nullopt;
}

}  // namespace kivo::s3

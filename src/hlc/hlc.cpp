/*
 * Converts stamps to text and back, orders them, and runs the clock that issues them. Now and
 * Update take the same path under mu_: read the time source, choose the next wall and counter,
 * hand both to persist_, then build the stamp with the current nodeID_. A restarted clock needs
 * the last pair given to persist_, or a system clock set back could make it issue stamps that sort
 * before its earlier ones.
 */
#include "hlc/hlc.hpp"

#include <chrono>
#include <cstdio>
#include <limits>

#include "core/text.hpp"

namespace kivo::hlc {

namespace {


std::int64_t systemNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Error numError(std::string_view fn, std::string_view text, std::string_view what) {
  std::string msg = "strconv.";
  msg.append(fn).append(": parsing ").append(Quote(text)).append(": ").append(what);
  return Error(std::move(msg));
}

}  // namespace

std::string Stamp::Encode() const {
  char head[64];
  // Wall 5, counter 2 and node "n1" give "000000000000005:0000000002:n1". The two numbers and
  // colons take at most 32 characters, so head is large enough; the node id has no fixed limit and
  // is appended separately.
  int n = std::snprintf(head, sizeof head, "%015lld:%010u:", static_cast<long long>(WallMs),
                        static_cast<unsigned>(Counter));
  std::string out(head, static_cast<size_t>(n));
  out += NodeID;
  return out;
}

int Compare(const Stamp& a, const Stamp& b) {
  if (a.WallMs != b.WallMs) return a.WallMs < b.WallMs ? -1 : 1;
  if (a.Counter != b.Counter) return a.Counter < b.Counter ? -1 : 1;
  int c = a.NodeID.compare(b.NodeID);  // char_traits<char>::compare is byte-wise unsigned
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Result<std::int64_t> parseInt64(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail(numError("ParseInt", text, "invalid syntax"));
  // Accumulate as unsigned so the most negative value still fits. Like Go's strconv,
  // a value past the unsigned range is out of range at once, whatever follows it;
  // one that fits as unsigned but not as signed still has its syntax checked to the end.
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail(numError("ParseInt", text, "invalid syntax"));
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. After
    // 1844674407370955161 a digit 5 still fits, while a 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return fail(numError("ParseInt", text, "value out of range"));
    v = v * 10 + d;
  }
  // The negative side reaches one further: -9223372036854775808 is accepted, the same digits
  // without the sign are not.
  const std::uint64_t limit = neg ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                  : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (v > limit) return fail(numError("ParseInt", text, "value out of range"));
  // Negating while still unsigned avoids signed overflow for the most negative value.
  if (neg) return static_cast<std::int64_t>(0 - v);
  return static_cast<std::int64_t>(v);
}

// Unlike parseInt64 this takes no sign, so "+1" is a syntax error.
Result<std::uint32_t> parseUint32(std::string_view text) {
  if (text.empty()) return fail(numError("ParseUint", text, "invalid syntax"));
  // The first digit that takes the value past the range ends the parse, as in Go.
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail(numError("ParseUint", text, "invalid syntax"));
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v within 32 bits, so the next multiplication cannot overflow
    // 64.
    if (v > std::numeric_limits<std::uint32_t>::max()) return fail(numError("ParseUint", text, "value out of range"));
  }
  return static_cast<std::uint32_t>(v);
}

Result<Stamp> Parse(std::string_view text) {
  auto c1 = text.find(':');
  if (c1 == std::string_view::npos) return fail("hlc: bad stamp " + Quote(text));
  // Only the first two colons separate fields, so "5:2:a:b" has the node id "a:b"; an empty node
  // id is accepted too.
  auto c2 = text.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return fail("hlc: bad stamp " + Quote(text));
  Stamp s;
  auto wall = parseInt64(text.substr(0, c1));
  if (!wall) return failWrap("hlc: bad wall in " + Quote(text), wall.error());
  auto counter = parseUint32(text.substr(c1 + 1, c2 - c1 - 1));
  if (!counter) return failWrap("hlc: bad counter in " + Quote(text), counter.error());
  s.WallMs = *wall;
  s.Counter = *counter;
  s.NodeID = std::string(text.substr(c2 + 1));
  return s;
}

std::int64_t physicalNow() { return systemNowMs(); }

Clock::Clock(std::string nodeID, std::int64_t lastWall, std::uint32_t lastCounter, PersistFn persist, TimeSource now)
    : nodeID_(std::move(nodeID)),
      wallMs_(lastWall),
      counter_(lastCounter),
      persist_(std::move(persist)),
      now_(now ? std::move(now) : TimeSource(physicalNow)) {}

std::string Clock::nodeID() const {
  std::lock_guard lk(mu_);
  return nodeID_;
}

void Clock::SetNodeID(std::string nodeID) {
  std::lock_guard lk(mu_);
  nodeID_ = std::move(nodeID);
}

Stamp Clock::Now() {
  std::lock_guard lk(mu_);
  const std::int64_t pt = now_();
  // From wall 100 and counter 3, a time of 105 gives (105, 0), while 100 or 90 gives (100, 4).
  if (wallMs_ < pt) {
    wallMs_ = pt;
    counter_ = 0;
  } else {
    counter_ += 1;  // wraps; wall never goes back
  }
  // The mutex is held and not recursive, so the callback must not call back into this clock.
  if (persist_) persist_(wallMs_, counter_);
  return Stamp{wallMs_, counter_, nodeID_};
}

Stamp Clock::Update(const Stamp& remote) {
  std::lock_guard lk(mu_);
  const std::int64_t pt = now_();
  // The new wall is the largest of the local, remote and physical ones; the counter then depends
  // on which of them supplied it.
  std::int64_t newWall = wallMs_;
  if (remote.WallMs > newWall) newWall = remote.WallMs;
  if (pt > newWall) newWall = pt;
  if (newWall == wallMs_ && newWall == remote.WallMs) {
    // Both stamps share the wall, so the counter must pass both: local (100, 3) and remote (100,
    // 7) give (100, 8).
    counter_ = (counter_ > remote.Counter ? counter_ : remote.Counter) + 1;
  } else if (newWall == wallMs_) {
    counter_ += 1;
  } else if (newWall == remote.WallMs) {
    // The remote wall is ahead of the local one, so the local counter no longer matters. This also
    // covers physical time equal to the remote wall, where restarting at 0 could sort before the
    // remote stamp.
    counter_ = remote.Counter + 1;
  } else {
    // Physical time is ahead of both walls, so the wall alone makes the stamp greater.
    counter_ = 0;
  }
  wallMs_ = newWall;
  if (persist_) persist_(wallMs_, counter_);
  return Stamp{wallMs_, counter_, nodeID_};
}

std::unique_ptr<Clock> New(std::string nodeID, std::int64_t lastWall, std::uint32_t lastCounter, PersistFn persist) {
  // No time source is passed, so this clock reads the system wall clock.
  return std::make_unique<Clock>(std::move(nodeID), lastWall, lastCounter, std::move(persist));
}

std::string Quote(std::string_view s) { return text::goQuoted(s); }

}  // namespace kivo::hlc

/*
 * Checks the hybrid clock, its stamps and their text form. The clock tests drive time by setting
 * now_, which every Clock reads through source(), so that the wall and counter of each result can
 * be predicted. The stamp tests then check that the encoded text sorts exactly as Compare orders,
 * which the thread test also relies on when it sorts encoded stamps to look for repeats. Parsing
 * is checked down to the exact error text, including quoting of the bad input.
 */
#include "hlc/hlc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace kivo::hlc {
namespace {

// Clocks read a settable time source instead of the system clock.
class ClockTest : public ::testing::Test {
 protected:
  // The returned function holds a pointer to the fixture, so a Clock built with it must not
  // outlive the test.
  TimeSource source() {
    return [this] { return now_.load(); };
  }
  // Atomic because the thread test reads it from four threads, both directly and through the
  // clock.
  std::atomic<std::int64_t> now_{1'000'000};
};

TEST_F(ClockTest, NowWithinOneMillisecondAndClockGoingBack) {
  Clock c("n", 0, 0, {}, source());
  const std::int64_t t = now_;
  EXPECT_EQ(c.Now(), (Stamp{t, 0, "n"}));
  EXPECT_EQ(c.Now(), (Stamp{t, 1, "n"}));
  // The wall part must not follow the physical clock down: it stays at t and only the counter
  // grows, until physical time passes t.
  now_ = t - 1000;  // physical clock set back by a second
  EXPECT_EQ(c.Now(), (Stamp{t, 2, "n"}));
  EXPECT_EQ(c.Now(), (Stamp{t, 3, "n"}));
  now_ = t + 1;
  EXPECT_EQ(c.Now(), (Stamp{t + 1, 0, "n"}));
}

TEST_F(ClockTest, UpdateMergeRules) {
  const std::int64_t t = now_;
  // The highest of the three walls wins. If only the remote has it, its counter goes on (7 gives
  // 8); if only the local side has it, the local one does (2 gives 3). If both share it, the
  // larger counter goes on: 2 and 9 give 10, 12 and 9 give 13. If physical time is ahead of both,
  // the counter starts again at 0.
  struct Case {
    std::int64_t localWall;
    std::uint32_t localCounter;
    Stamp remote;
    std::int64_t physical;
    Stamp want;
  } cases[] = {
      {t, 2, {t + 5, 7, "r"}, t, {t + 5, 8, "me"}},
      {t, 2, {t, 9, "r"}, t, {t, 10, "me"}},
      {t, 12, {t, 9, "r"}, t, {t, 13, "me"}},
      {t, 2, {t - 4, 9, "r"}, t - 10, {t, 3, "me"}},
      {t, 2, {t, 9, "r"}, t + 100, {t + 100, 0, "me"}},
      {t, 0xffffffffu, {t, 1, "r"}, t, {t, 0, "me"}},  // counter wraps silently
  };
  for (const auto& tc : cases) {
    now_ = tc.physical;
    std::vector<std::pair<std::int64_t, std::uint32_t>> persisted;
    Clock c("me", tc.localWall, tc.localCounter, [&](std::int64_t w, std::uint32_t n) { persisted.emplace_back(w, n); },
            source());
    EXPECT_EQ(c.Update(tc.remote), tc.want) << tc.remote.Encode();
    // Each Update must hand its new state to the callback exactly once, with the same wall and
    // counter as the stamp it returns.
    ASSERT_EQ(persisted.size(), 1u);
    EXPECT_EQ(persisted[0], std::make_pair(tc.want.WallMs, tc.want.Counter));
  }
}

// Physical time stands still here, and the first Update moves the wall to now_ + 1. From then on
// uniqueness rests on the counter alone, across 4 * 2000 = 8000 stamps.
TEST_F(ClockTest, StampsNeverRepeatAcrossThreads) {
  Clock c("n", 0, 0, {}, source());
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 2000; ++k) {
        // Each thread appends only to its own got[i], and the outer vector has its full size from
        // the start, so the results need no lock.
        if (k % 3 == 0) got[i].push_back(c.Update(Stamp{now_ + 1, 5, "x"}).Encode());
        else got[i].push_back(c.Now().Encode());
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<std::string> all;
  for (auto& g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(all.end(), g.begin(), g.end());
  }
  // Sorting puts equal stamps next to each other, where adjacent_find can see them.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(Stamp, EncodeAndTextOrderEqualsCompare) {
  EXPECT_EQ((Stamp{0, 0, "n"}).Encode(), "000000000000000:0000000000:n");
  EXPECT_EQ((Stamp{42, 7, "abc"}).Encode(), "000000000000042:0000000007:abc");
  EXPECT_EQ((Stamp{1, 4294967295u, ""}).Encode(), "000000000000001:4294967295:");

  // A fixed seed gives the same stamps on every run. The few walls, counters and nodes make ties
  // common, so that the later fields decide many comparisons.
  std::mt19937 rng(7);
  std::vector<Stamp> stamps;
  // "\xff" sorts last only if bytes compare as unsigned, and "a:b" contains the separator itself.
  const char* nodes[] = {"", "a", "ab", "b", "\xff", "a:b"};
  for (int i = 0; i < 500; ++i) {
    // The largest wall is 4 * 999999999999 = 3999999999996, 13 digits, which fits the 15-digit
    // padding that text order depends on.
    stamps.push_back(Stamp{static_cast<std::int64_t>(rng() % 5) * 999'999'999'999LL, static_cast<std::uint32_t>(rng() % 3 == 0 ? 0xffffffffu : rng() % 4),
                           nodes[rng() % 6]});
  }
  for (const auto& a : stamps) {
    for (int k = 0; k < 20; ++k) {
      const auto& b = stamps[rng() % stamps.size()];
      int byText = a.Encode().compare(b.Encode());
      // string::compare promises only the sign of its result, so it is reduced to the -1, 0 or 1
      // expected from Compare.
      byText = byText < 0 ? -1 : (byText > 0 ? 1 : 0);
      EXPECT_EQ(byText, Compare(a, b)) << a.Encode() << " vs " << b.Encode();
    }
  }
}

// Only the first two colons separate fields, so "1:2:a:b" has the node "a:b" and an empty node is
// accepted. Padding is not required, and the wall may carry a sign while the counter may not.
TEST(Stamp, ParseCases) {
  struct Case {
    std::string text;
    bool ok;
    Stamp want;
    std::string err;
  } cases[] = {
      {"000000000000042:0000000007:abc", true, {42, 7, "abc"}, ""},
      {"1:2:a:b", true, {1, 2, "a:b"}, ""},
      {"5:1:", true, {5, 1, ""}, ""},
      {"+5:1:x", true, {5, 1, "x"}, ""},
      {"-5:4294967295:x", true, {-5, 4294967295u, "x"}, ""},
      {"1:2", false, {}, R"(hlc: bad stamp "1:2")"},
      {"", false, {}, R"(hlc: bad stamp "")"},
      {"x:1:n", false, {}, R"(hlc: bad wall in "x:1:n": strconv.ParseInt: parsing "x": invalid syntax)"},
      {":1:n", false, {}, R"(hlc: bad wall in ":1:n": strconv.ParseInt: parsing "": invalid syntax)"},
      {"99999999999999999999:1:n", false, {},
       R"(hlc: bad wall in "99999999999999999999:1:n": strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {"1:-1:n", false, {}, R"(hlc: bad counter in "1:-1:n": strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"1:4294967296:n", false, {},
       R"(hlc: bad counter in "1:4294967296:n": strconv.ParseUint: parsing "4294967296": value out of range)"},
      {"1\n:x:n", false, {}, R"(hlc: bad wall in "1\n:x:n": strconv.ParseInt: parsing "1\n": invalid syntax)"},
      // A value past the unsigned range stops the parse, whatever follows; one that
      // fits as unsigned but not as signed is still checked to the end.
      {"99999999999999999999x:1:n", false, {},
       R"(hlc: bad wall in "99999999999999999999x:1:n": strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"-99999999999999999999x:1:n", false, {},
       R"(hlc: bad wall in "-99999999999999999999x:1:n": strconv.ParseInt: parsing "-99999999999999999999x": value out of range)"},
      {"9223372036854775808x:1:n", false, {},
       R"(hlc: bad wall in "9223372036854775808x:1:n": strconv.ParseInt: parsing "9223372036854775808x": invalid syntax)"},
      {"9223372036854775808:1:n", false, {},
       R"(hlc: bad wall in "9223372036854775808:1:n": strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775808:1:n", true, {std::numeric_limits<std::int64_t>::min(), 1, "n"}, ""},
      {"1:4294967296x:n", false, {},
       R"(hlc: bad counter in "1:4294967296x:n": strconv.ParseUint: parsing "4294967296x": value out of range)"},
      {"\xC2\xA0" "1\v:1:n\xFF", false, {},
       R"(hlc: bad wall in "\u00a01\v:1:n\xff": strconv.ParseInt: parsing "\u00a01\v": invalid syntax)"},
  };
  for (const auto& tc : cases) {
    auto r = Parse(tc.text);
    // Must stop the test on a mismatch, since the next lines read either the value or the error.
    ASSERT_EQ(r.has_value(), tc.ok) << tc.text;
    if (tc.ok) EXPECT_EQ(*r, tc.want) << tc.text;
    else EXPECT_EQ(r.error().message(), tc.err);
  }
  // Round trip of the extremes.
  Stamp big{999'999'999'999'999LL, 4294967295u, "node:1"};
  // The wall has 15 digits and the counter 10, so both fill their padded width, and the node's
  // colon must survive the trip.
  EXPECT_EQ(*Parse(big.Encode()), big);
}

TEST(Quote, EscapesLikeGo) {
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("\x01\t\x7f"), R"("\x01\t\x7f")");
  EXPECT_EQ(Quote("фото"), "\"фото\"");
  EXPECT_EQ(Quote("\xff"), R"("\xff")");
}

}  // namespace
}  // namespace kivo::hlc

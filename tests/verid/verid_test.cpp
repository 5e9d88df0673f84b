/*
 * Checks version ids of 32 hex digits: 12 for the millisecond, then 20 that start out random and
 * count up while the clock stands still or goes back. Passing the time and the starting bytes in
 * by hand lets the tests reach repeats, carries and wraps on purpose.
 */
#include "verid/verid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace kivo::verid {
namespace {

TEST(Verid, LayoutAndSameMillisecondCounting) {
  const std::uint64_t ms = 0x0123456789abULL;
  Generator gen;
  auto a = gen.NewAt(ms);
  auto b = gen.NewAt(ms);
  auto c = gen.NewAt(ms - 5);  // clock went back: still counts up
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.substr(0, 12), "0123456789ab");
  EXPECT_EQ(b.substr(0, 12), a.substr(0, 12));
  EXPECT_EQ(c.substr(0, 12), a.substr(0, 12));
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // Only the last 12 digits are compared, because all 20 would be 80 bits and overflow a 64-bit
  // integer.
  EXPECT_EQ(std::stoull(b.substr(20), nullptr, 16), std::stoull(a.substr(20), nullptr, 16) + 1);
  EXPECT_EQ(std::stoull(c.substr(20), nullptr, 16), std::stoull(a.substr(20), nullptr, 16) + 2);
  EXPECT_EQ(Shard(a), "01");
  for (char ch : a) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
}

TEST(Verid, CarryAndWrap) {
  std::array<std::uint8_t, 10> r{1, 2, 3, 4, 5, 6, 7, 8, 0x09, 0xff};
  Generator gen(1000, r);
  auto id = gen.NewAt(1000);
  // 1000 is 0x3e8, and adding one to the trailing 09 ff carries into 0a 00.
  EXPECT_EQ(id, "0000000003e80102030405060708" "0a00");
  std::array<std::uint8_t, 10> all;
  all.fill(0xff);
  Generator wrapped(1000, all);
  // Adding one to 80 set bits wraps to zero, and the earlier time 999 leaves the stored 1000 in
  // place.
  EXPECT_EQ(wrapped.NewAt(999), "0000000003e8" "00000000000000000000");
  // A later millisecond draws fresh random bits.
  auto later = wrapped.NewAt(1001);
  EXPECT_EQ(later.substr(0, 12), "0000000003e9");
}

TEST(Verid, StrictlyIncreasingAcrossThreads) {
  Generator gen;
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 5000; ++k) got[i].push_back(gen.New());
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  for (auto& g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    // is_sorted accepts equal neighbours, so this rules out repeats within a thread; the set's
    // size, 4 times 5000, rules them out across threads.
    EXPECT_EQ(std::adjacent_find(g.begin(), g.end()), g.end());
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(all.size(), 20000u);
}

TEST(Verid, ValidAndShard) {
  EXPECT_TRUE(Valid(std::string(32, 'A')));
  EXPECT_TRUE(Valid("0123456789abcdefABCDEF0123456789"));
  EXPECT_FALSE(Valid(std::string(31, 'a')));
  EXPECT_FALSE(Valid(std::string(33, 'a')));
  EXPECT_FALSE(Valid(std::string(31, 'a') + "g"));
  EXPECT_FALSE(Valid(""));
  // Shard needs no valid id: it takes the first two characters, or "00" when there are fewer.
  EXPECT_EQ(Shard("a"), "00");
  EXPECT_EQ(Shard(""), "00");
  EXPECT_EQ(Shard("ab"), "ab");
  EXPECT_EQ(Shard("019abc"), "01");
}

}  // namespace
}  // namespace kivo::verid

#include "s3/listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace kivo::s3 {
namespace {

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// An in-memory bucket. `sloppyCase` imitates a prefix match that ignores ASCII case (the
// store's LIKE), which must not leak into S3 listings.
struct FakeBucket {
  std::set<std::string> keys;
  bool sloppyCase = false;
  int calls = 0;

  ObjectPager pager() {
    return [this](std::string_view prefix, std::string_view from, bool inclusive,
                  std::size_t limit) -> Result<std::vector<ObjectEntry>> {
      ++calls;
      std::vector<ObjectEntry> out;
      auto it = inclusive ? keys.lower_bound(std::string(from)) : keys.upper_bound(std::string(from));
      for (; it != keys.end() && out.size() < limit; ++it) {
        bool match = sloppyCase ? lowerAscii(*it).starts_with(lowerAscii(std::string(prefix)))
                                : std::string_view(*it).starts_with(prefix);
        if (match) out.push_back({*it, 1, "e", 1});
      }
      return out;
    };
  }
};

// The whole listing as one ordered list of entries; common prefixes end with the delimiter.
std::vector<std::string> reference(const std::set<std::string>& keys, const std::string& prefix,
                                   const std::string& delim, const std::string& after) {
  std::set<std::string> out;
  for (const auto& k : keys) {
    if (!k.starts_with(prefix)) continue;
    std::string entry = k;
    if (!delim.empty()) {
      auto pos = k.find(delim, prefix.size());
      if (pos != std::string::npos) entry = k.substr(0, pos + delim.size());
    }
    if (entry > after) out.insert(entry);
  }
  return {out.begin(), out.end()};
}

std::vector<std::string> listAll(FakeBucket& b, ListQuery q, int* pages = nullptr) {
  std::vector<std::string> got;
  int n = 0;
  while (true) {
    auto page = ListPaged(q, b.pager());
    EXPECT_TRUE(page.has_value());
    if (!page) break;
    ++n;
    std::vector<std::string> entries;
    for (auto& c : page->contents) entries.push_back(c.key);
    for (auto& p : page->commonPrefixes) entries.push_back(p);
    std::sort(entries.begin(), entries.end());
    EXPECT_LE(entries.size(), static_cast<std::size_t>(q.maxKeys));
    if (page->truncated) {
      EXPECT_EQ(entries.size(), static_cast<std::size_t>(q.maxKeys));
      EXPECT_EQ(page->last, entries.back());
    }
    got.insert(got.end(), entries.begin(), entries.end());
    if (!page->truncated) break;
    // Resume as a client does, through the opaque token.
    auto token = DecodeContinuationToken(EncodeContinuationToken(page->last));
    EXPECT_TRUE(token.has_value());
    q.after = *token;
    if (n > 10000) break;
  }
  if (pages) *pages = n;
  return got;
}

FakeBucket photoTree() {
  FakeBucket b;
  for (int y = 2020; y < 2025; ++y)
    for (int i = 0; i < 250; ++i) b.keys.insert(std::to_string(y) + "/img_" + std::to_string(1000 + i) + ".jpg");
  for (const char* k : {"top.txt", "a b+c%d.txt", "Ab/x", "ab/x", "ab/y/z", "ab/yy", "ab//double", "zz/", "фото/1.jpg",
                        "2020/sub/deep/x.jpg", "2021x", "2021/"})
    b.keys.insert(k);
  return b;
}

TEST(ListPaged, PagesConcatenateToTheWholeListing) {
  FakeBucket b = photoTree();
  struct Case {
    std::string prefix, delim;
    int maxKeys;
  } cases[] = {{"", "", 1000}, {"", "", 7},      {"", "/", 1},       {"", "/", 3},      {"2021/", "", 100},
               {"2021/", "/", 1000}, {"ab/", "/", 1}, {"ab", "/", 2},   {"2020/", "/", 4}, {"", "img_", 5},
               {"nothing", "/", 10}, {"ab/", "", 1},  {"", "/", 1000}};
  for (const auto& c : cases) {
    ListQuery q{c.prefix, c.delim, "", c.maxKeys};
    EXPECT_EQ(listAll(b, q), reference(b.keys, c.prefix, c.delim, ""))
        << "prefix=" << c.prefix << " delim=" << c.delim << " max=" << c.maxKeys;
  }
}

TEST(ListPaged, StartAfterAndMarkers) {
  FakeBucket b = photoTree();
  for (std::string after : {"2021/img_1100.jpg", "2021/", "2021", "ab/y", "ab/", "zzzz", "", "0"}) {
    for (std::string delim : {"", "/"}) {
      ListQuery q{"", delim, after, 50};
      EXPECT_EQ(listAll(b, q), reference(b.keys, "", delim, after)) << "after=" << after << " delim=" << delim;
    }
  }
}

TEST(ListPaged, FiveThousandKeysNeedFivePagesAndFewReads) {
  FakeBucket b;
  for (int i = 0; i < 5000; ++i) b.keys.insert("photo" + std::to_string(100000 + i) + ".jpg");
  int pages = 0;
  auto all = listAll(b, ListQuery{"", "", "", 1000}, &pages);
  EXPECT_EQ(all.size(), 5000u);
  EXPECT_EQ(pages, 5);
  EXPECT_EQ(b.calls, 5);  // one bounded read per page

  // Roll-up of a large folder costs a jump, not a walk through its keys.
  FakeBucket f;
  for (int d = 0; d < 3; ++d)
    for (int i = 0; i < 20000; ++i) f.keys.insert("dir" + std::to_string(d) + "/" + std::to_string(i));
  auto page = ListPaged(ListQuery{"", "/", "", 1000}, f.pager());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->commonPrefixes, (std::vector<std::string>{"dir0/", "dir1/", "dir2/"}));
  EXPECT_FALSE(page->truncated);
  EXPECT_LE(f.calls, 4);
}

TEST(ListPaged, PrefixIsCaseSensitiveEvenOverASloppyPager) {
  FakeBucket b = photoTree();
  b.sloppyCase = true;
  EXPECT_EQ(listAll(b, ListQuery{"Ab", "", "", 1000}), (std::vector<std::string>{"Ab/x"}));
  EXPECT_EQ(listAll(b, ListQuery{"ab", "/", "", 1}), reference(b.keys, "ab", "/", ""));
}

TEST(ListPaged, PagerErrorsPassThrough) {
  ObjectPager failing = [](std::string_view, std::string_view, bool, std::size_t) -> Result<std::vector<ObjectEntry>> {
    return fail("store: database is closed");
  };
  auto page = ListPaged(ListQuery{}, failing);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "store: database is closed");
}

TEST(ListPaged, MaxKeysParsing) {
  EXPECT_EQ(ParseMaxKeys(std::nullopt), 1000);
  EXPECT_EQ(ParseMaxKeys(""), 1000);
  EXPECT_EQ(ParseMaxKeys("0"), 0);
  EXPECT_EQ(ParseMaxKeys("000"), 0);
  EXPECT_EQ(ParseMaxKeys("2"), 2);
  EXPECT_EQ(ParseMaxKeys("+7"), 7);
  EXPECT_EQ(ParseMaxKeys("1000"), 1000);
  EXPECT_EQ(ParseMaxKeys("5000"), 1000);
  EXPECT_EQ(ParseMaxKeys("99999999999999999999999"), 1000);
  for (const char* bad : {"-5", "abc", "1.5", " 3", "0x10", "+", "-0"}) EXPECT_FALSE(ParseMaxKeys(bad)) << bad;
}

TEST(ListPaged, ContinuationTokensRoundTripAndRejectGarbage) {
  for (std::string s : {std::string("a"), std::string("ab"), std::string("abc"), std::string("фото/+% x"),
                        std::string("\xff\x00\x01", 3)}) {
    auto t = EncodeContinuationToken(s);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_EQ(DecodeContinuationToken(t), s);
  }
  for (const char* bad : {"", "a", "ab=", "a b", "YR"}) EXPECT_FALSE(DecodeContinuationToken(bad)) << bad;
  EXPECT_EQ(PrefixSuccessor("ab"), "ac");
  EXPECT_EQ(PrefixSuccessor(std::string("a\xff", 2)), "b");
  EXPECT_FALSE(PrefixSuccessor(""));
}

}  // namespace
}  // namespace kivo::s3

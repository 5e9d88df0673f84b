#include "s3/range.hpp"

#include <gtest/gtest.h>

namespace kivo::s3 {
namespace {

TEST(ByteRange, SatisfiableForms) {
  struct Case {
    const char* header;
    std::int64_t size, start, end;
  } cases[] = {
      {"bytes=0-0", 10, 0, 0},     {"bytes=5-", 10, 5, 9},       {"bytes=-3", 10, 7, 9},
      {"bytes=-20", 10, 0, 9},     {"bytes=0-999", 10, 0, 9},    {"  bytes=+2-+4 ", 10, 2, 4},
      {"bytes=9-9", 10, 9, 9},
  };
  for (const auto& c : cases) {
    auto r = ParseByteRange(c.header, c.size);
    ASSERT_TRUE(r) << c.header;
    EXPECT_EQ(r->start, c.start) << c.header;
    EXPECT_EQ(r->end, c.end) << c.header;
  }
}

TEST(ByteRange, Unsatisfiable) {
  for (const char* h : {"bytes=10-", "bytes=3-2", "bytes=-0", "bytes=0-1,4-5", "items=0-1", "bytes=abc", "Bytes=0-1",
                        "bytes=", "bytes=-", "bytes=5", "bytes=--3", "bytes=1--2", "bytes=99999999999999999999-",
                        "bytes= 1-2"}) {
    EXPECT_FALSE(ParseByteRange(h, 10)) << h;
  }
  EXPECT_FALSE(ParseByteRange("bytes=0-0", 0));
  EXPECT_FALSE(ParseByteRange("bytes=-5", 0));
}

}  // namespace
}  // namespace kivo::s3

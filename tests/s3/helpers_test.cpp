// The S3 path splitter and the answers of the preview path's failures.
#include <gtest/gtest.h>

#include <tuple>

#include "s3/conditions.hpp"
#include "s3/preview.hpp"
#include "s3/s3.hpp"

namespace kivo::s3 {
namespace {

TEST(S3Path, ParseBucketAndKey) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/photos/2024/a.jpg", "photos", "2024/a.jpg"},
      {"/photos", "photos", ""},
      {"/photos/", "photos", ""},
      {"/", "", ""},
      {"", "", ""},
      {"photos/a", "photos", "a"},
      {"/photos//a", "photos", "/a"},
  };
  for (const auto& [in, bucket, key] : cases) {
    auto [b, k] = ParseBucketAndKey(in);
    EXPECT_EQ(b, bucket) << in;
    EXPECT_EQ(k, key) << in;
  }
}

// The three forms HTTP allows for dates in conditional headers; anything else is no date.
TEST(S3Conditions, HTTPDatesAndEntityTags) {
  const std::int64_t sunday = 784111777;  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), sunday);
  EXPECT_EQ(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), sunday);
  EXPECT_EQ(parseHTTPDate("Sun Nov  6 08:49:37 1994"), sunday);
  for (const char* bad : {"", "yesterday", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT trailing", "1994-11-06T08:49:37Z"})
    EXPECT_FALSE(parseHTTPDate(bad)) << bad;
  EXPECT_TRUE(etagListMatches("\"abc\"", "abc"));
  EXPECT_TRUE(etagListMatches("W/\"x\", \"abc\"", "abc"));
  EXPECT_TRUE(etagListMatches("abc", "abc"));  // unquoted, as some clients send it
  EXPECT_TRUE(etagListMatches(" * ", "abc"));
  EXPECT_FALSE(etagListMatches("\"abcd\", \"\"", "abc"));
}

TEST(S3Preview, FailureReplies) {
  using imaging::PreviewFailure;
  const std::tuple<PreviewFailure, int, const char*> cases[] = {
      {PreviewFailure::Unsupported, 415, "preview unsupported for content type"},
      {PreviewFailure::Decode, 415, "cannot decode image"},
      {PreviewFailure::Open, 500, "open blob failed"},
      {PreviewFailure::Encode, 500, "cannot encode preview"},
  };
  for (const auto& [failure, status, text] : cases) {
    EXPECT_EQ(previewReply(failure).status, status) << text;
    EXPECT_EQ(previewReply(failure).text, text);
  }
}

}  // namespace
}  // namespace kivo::s3

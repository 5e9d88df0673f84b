// The S3 path splitter and the answers of the preview path's failures.
#include <gtest/gtest.h>

#include <tuple>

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

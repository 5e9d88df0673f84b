#include <gtest/gtest.h>

#include "core/text.hpp"

namespace kivo::text {
namespace {

TEST(Utf8, SequenceLengthAcceptsOnlyValidShortestForms) {
  struct Case {
    std::string bytes;
    std::size_t want;
  };
  const Case cases[] = {
      {"a", 1},
      {"\xD1\x84", 2},          // ф
      {"\xE2\x82\xAC", 3},      // €
      {"\xF0\x9F\x93\xB7", 4},  // 📷
      {"\xC0\xAF", 0},          // overlong '/'
      {"\xE0\x80\xAF", 0},      // overlong '/'
      {"\xED\xA0\x80", 0},      // surrogate half
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xE2\x82", 0},          // cut off by the end
      {"\x80", 0},              // lone continuation byte
      {"\xD1\x41", 0},          // lead without its continuation
  };
  for (const auto& c : cases) EXPECT_EQ(utf8SequenceLength(c.bytes, 0), c.want) << testing::PrintToString(c.bytes);
  EXPECT_EQ(decodeUtf8At("\xF0\x9F\x93\xB7", 0, 4), 0x1F4F7u);
}

TEST(Utf8, JSONStringsAreWebSafeAndReplaceDamagedBytes) {
  std::string out;
  appendJSONString(out, "<a>&\"\\\n\x01 фото\xFF\xE2\x80\xA8.jpg");
  EXPECT_EQ(out, R"("\u003ca\u003e\u0026\"\\\n\u0001 фото\ufffd\u2028.jpg")");
}

}  // namespace
}  // namespace kivo::text

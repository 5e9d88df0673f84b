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

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {" \t\n\v\f\rnode-1\r\n", "node-1"},
      {"\xC2\xA0node\xE3\x80\x80", "node"},                        // U+00A0, U+3000
      {"\xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ax", "x"},      // U+0085, U+1680, U+2000, U+200A
      {"x\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+2028, U+2029, U+202F, U+205F
      {"a b\xC2\xA0" "c", "a b\xC2\xA0" "c"},                      // inner space stays
      {"\xE2\x80\x8Bzw\xE2\x80\x8B", "\xE2\x80\x8Bzw\xE2\x80\x8B"},  // U+200B is not white space
      {"\xEF\xBB\xBF" "bom", "\xEF\xBB\xBF" "bom"},                   // nor is U+FEFF
      {" \xA0x\xC2", "\xA0x\xC2"},                                 // damaged UTF-8 is never space
      {" \xE2\x80", "\xE2\x80"},                                   // cut-off U+2000
      {"\xC2\xA0 \t", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(Text, GoQuotedEscapesLikePercentQ) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"ws://h:1/a b", R"("ws://h:1/a b")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"фото \xF0\x9F\x93\xB7 \xEF\xBF\xBD", "\"фото \xF0\x9F\x93\xB7 \xEF\xBF\xBD\""},  // printable kept
      {"\xC2\x85\xC2\xA0\xC2\xAD", R"("\u0085\u00a0\u00ad")"},                       // C1, no-break space, soft hyphen
      {"\xE2\x80\x8B\xE2\x80\xA8\xE2\x80\xAE\xEF\xBB\xBF", R"("\u200b\u2028\u202e\ufeff")"},
      {"\xEE\x80\x80\xF3\xB0\x80\x80", R"("\ue000\U000f0000")"},  // private use
      {"\xFF\xC3(", R"("\xff\xc3(")"},                            // invalid bytes one by one
      {"\xC0\xAF\xED\xA0\x80", R"("\xc0\xaf\xed\xa0\x80")"},      // overlong form, surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},              // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(goQuoted(c.in), c.want) << testing::PrintToString(c.in);
  std::string out = "x=";
  appendGoQuoted(out, "y");
  EXPECT_EQ(out, R"(x="y")");
}

TEST(Utf8, RepairingAndLowerCasing) {
  EXPECT_EQ(toValidUTF8("ok \xD1\x84\xFF\xC0\xAF."), "ok \xD1\x84\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.");
  EXPECT_EQ(asciiLower("X-Amz-Meta-Ф"), "x-amz-meta-\xD0\xA4");
}

}  // namespace
}  // namespace kivo::text

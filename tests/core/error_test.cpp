/*
 * Pins down how errors read and compare: wrapping puts context and a colon in front and keeps the
 * ErrorKind findable, joining keeps kinds too, and errno values become text behind a context.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kivo {
namespace {

const ErrorKind ErrA{"a happened"};
const ErrorKind ErrB{"b happened"};

TEST(Error, WrapKeepsKindAndReadsAsChain) {
  Error e = Error::wrap("store: write blob", Error::wrap("open", Error(ErrA)));
  EXPECT_EQ(e.message(), "store: write blob: open: a happened");
  EXPECT_TRUE(e.is(ErrA));
  EXPECT_FALSE(e.is(ErrB));
  // Same text, different kind: identity, not text, decides.
  const ErrorKind sameText{"a happened"};
  EXPECT_FALSE(e.is(sameText));
}

TEST(Error, JoinSeparatesByLineFeeds) {
  EXPECT_EQ(joinErrors({Error("one"), Error("two")}).message(), "one\ntwo");
  EXPECT_TRUE(joinErrors({Error(ErrB)}).is(ErrB));
}

TEST(Error, ErrnoTextsAreLowerCase) {
  struct Case {
    int err;
    std::string want;
  };
  // The C library's own texts start with a capital, as in "No such file or directory"; the
  // expected ones do not.
  const Case cases[] = {
      {ENOENT, "open a: no such file or directory"},
      {EACCES, "open a: permission denied"},
      {EEXIST, "open a: file exists"},
  };
  for (const auto& c : cases) EXPECT_EQ(errnoError("open a", c.err).message(), c.want);
}

}  // namespace
}  // namespace kivo

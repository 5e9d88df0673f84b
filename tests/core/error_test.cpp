#include "core/error.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kivo

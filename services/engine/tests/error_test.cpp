/*
 * Checks how an error gathers context on its way up: each added layer goes in front of the
 * message, while the first text remains the cause. Two small digit parsers supply a real failure
 * that travels through QF_TRY.
 */
#include <gtest/gtest.h>

#include "quillfen/base/error.hpp"

namespace quillfen {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(ErrorKind::parse, "not a digit: {}", c);
  return c - '0';
}

Result<int> sum_digits(std::string_view s) {
  int total = 0;
  // The context is attached before QF_TRY returns the failure, so the caller sees the whole input
  // as well as the bad character. For "1x3" the loop ends at x, and 3 is never parsed.
  for (char c : s) total += QF_TRY(with_context(parse_digit(c), fmt::format("reading {}", s)));
  return total;
}

TEST(Error, ChainIsShownOutermostFirst) {
  Error e(ErrorKind::io, "disk full");
  e.context("writing /a/b.tmp").context(ErrorKind::not_found, "saving entry");
  EXPECT_EQ(e.message(), "saving entry: writing /a/b.tmp: disk full");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"saving entry", "writing /a/b.tmp", "disk full"}));
  EXPECT_EQ(e.cause(), "disk full");
  EXPECT_EQ(fmt::format("{}", e), e.message());
}

TEST(Error, KindIsFoundAnywhereInTheChain) {
  Error e(ErrorKind::bad_wav, "not a RIFF file");
  e.context("reading upload");
  EXPECT_TRUE(e.is(ErrorKind::bad_wav));
  EXPECT_FALSE(e.is(ErrorKind::not_found));
  EXPECT_EQ(e.kind(), ErrorKind::bad_wav);
  // Context given without a kind left bad_wav in place; a layer with its own kind now decides
  // kind(), while is() still matches the older one beneath.
  e.context(ErrorKind::stale, "undo");
  EXPECT_EQ(e.kind(), ErrorKind::stale);
  EXPECT_TRUE(e.is(ErrorKind::bad_wav));
}

TEST(Error, TryPropagatesWithContext) {
  EXPECT_EQ(sum_digits("123").value(), 6);
  auto bad = sum_digits("1x3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "reading 1x3: not a digit: x");
  EXPECT_TRUE(bad.error().is(ErrorKind::parse));
}

}  // namespace
}  // namespace quillfen

/*
 * Checks that errors keep their identity and typed detail through wrapping, and that Result and
 * TRY carry values and failures as expected. The small functions half, quarter and check form a
 * chain of TRY calls, so a failure at the bottom has to come out unchanged at the top.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace ombix::base {
namespace {

const Error ErrTest = Error::Sentinel("test sentinel");

struct CloseInfo {
  int code;
};

TEST(Error, IsFindsSentinelThroughTwoWrappings) {
  Error inner = Error::Wrap("reading token", ErrTest);
  Error outer = Wrapf(inner, "starting {}", "link");
  EXPECT_EQ(outer.Text(), "starting link: reading token: test sentinel");
  EXPECT_TRUE(Is(outer, ErrTest));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, ErrNotFound));
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error("test sentinel"), ErrTest));
}

TEST(Error, AsFindsTypedCause) {
  Error typed = Error::Typed("websocket closed: 4401", CloseInfo{4401});
  Error outer = Error::Wrap("relay", typed);
  const CloseInfo* ci = As<CloseInfo>(outer);
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->code, 4401);
  EXPECT_EQ(As<CloseInfo>(Error("other")), nullptr);
  // A typed error can have a cause as well; it matches that cause but not another typed error of
  // the same type.
  Error t2 = Error::Typed("x", CloseInfo{1}, &ErrTest);
  EXPECT_TRUE(Is(t2, ErrTest));
  EXPECT_FALSE(Is(t2, typed));
}

Result<int> half(int v) {
  if (v % 2) return Errorf("odd {}", v);
  return v / 2;
}

Result<int> quarter(int v) {
  // On a failure TRY returns it from quarter at once. quarter(6) gets 3 here, and the second half
  // then fails with "odd 3".
  int h = TRY(half(v));
  return TRY(half(h));
}

Status check(int v) {
  TRY(quarter(v));
  return Ok();
}

TEST(Result, TryPropagates) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "odd 3");
  EXPECT_TRUE(check(4).has_value());
  // 2 halves to 1, and halving 1 fails.
  EXPECT_FALSE(check(2).has_value());
}

// Asking a success for its error, or a failure for its value, ends the
// program with the same message in every build (a release build included).
TEST(ResultDeathTest, WrongSideEndsTheProgram) {
  // In this style the child process runs the test binary afresh instead of carrying on from a
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Status ok = Ok();
  Result<int> four = 4;
  Status failed = Error("no");
  Result<std::string> none = Error("none");
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH((void)ok.error(), "fatal: Result::error\\(\\) on a success");
  EXPECT_DEATH((void)four.error(), "fatal: Result::error\\(\\) on a success");
  EXPECT_DEATH(failed.value(), "fatal: Result::value\\(\\) on a failure");
  EXPECT_DEATH((void)*none, "fatal: Result::value\\(\\) on a failure");
  EXPECT_EQ(four.value(), 4);
  EXPECT_EQ(failed.error().Text(), "no");
}

}  // namespace
}  // namespace ombix::base

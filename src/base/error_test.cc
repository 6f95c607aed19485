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
  Error t2 = Error::Typed("x", CloseInfo{1}, &ErrTest);
  EXPECT_TRUE(Is(t2, ErrTest));
  EXPECT_FALSE(Is(t2, typed));
}

Result<int> half(int v) {
  if (v % 2) return Errorf("odd {}", v);
  return v / 2;
}

Result<int> quarter(int v) {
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
  EXPECT_FALSE(check(2).has_value());
}

}  // namespace
}  // namespace ombix::base

/*
 * Checks the text helpers against literal expected strings, with cases on both sides of the points
 * where the output changes form.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ombix::base {
namespace {

// 999999 (exponent 5) stays plain while 1234567 (exponent 6) takes the exponent form; 0.0001 and
// 1e-5 mark the small end.
TEST(ShortNumber, Forms) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {300, "300"},          {0.5, "0.5"},         {1e7, "1e+07"},    {-1e7, "-1e+07"},
      {1234567, "1.234567e+06"}, {1e-5, "1e-05"},  {0.0001, "0.0001"}, {-0.0, "-0"},
      {999999, "999999"},    {0.1 + 0.2, "0.30000000000000004"}, {256, "256"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortNumber(c.v), c.want) << c.v;
}

TEST(JSONNumber, Forms) {
  EXPECT_EQ(JSONNumber(1e20), "100000000000000000000");
  // Plain digits last up to 1e20 here, far beyond ShortNumber's 1e6.
  EXPECT_EQ(JSONNumber(1e21), "1e+21");
  EXPECT_EQ(JSONNumber(1.5e-7), "1.5e-7");
  EXPECT_EQ(JSONNumber(-2.25), "-2.25");
  // JSON has no literal for NaN.
  EXPECT_EQ(JSONNumber(NAN), "null");
}

TEST(Quote, GoStyle) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("\n\t\x01\x7f"), R"("\n\t\x01\x7f")");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("\xff"), R"("\xff")");
  EXPECT_EQ(Quote("\xe2\x80\xa8"), R"("\u2028")");
  EXPECT_EQ(Quote("\xf3\xa0\x80\x81"), R"("\U000e0001")");  // a tag character does not print
}

TEST(UTF8, CountAndCut) {
  EXPECT_EQ(RuneCount("h\xc3\xa9llo"), 5u);
  // The literal is split because "\xfea" would read the "a" as another hexadecimal digit.
  EXPECT_EQ(RuneCount("\xff\xfe" "a"), 3u);  // each invalid byte counts one
  EXPECT_EQ(RuneCount("\xe2\x82"), 2u);      // a truncated sequence is two bytes
  std::string s = "ab\xc3\xa9";               // 4 bytes, é takes the last two
  EXPECT_EQ(CutUTF8(s, 3), "ab");
  EXPECT_EQ(CutUTF8(s, 4), s);
  // The first character takes four bytes, so a cut at 2 keeps nothing.
  EXPECT_EQ(CutUTF8("\xf0\x9f\x99\x82x", 2), "");
  EXPECT_TRUE(ValidUTF8("\xf0\x9f\x99\x82"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // a surrogate is not UTF-8
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xef\xbf\xbdz");
}

}  // namespace
}  // namespace ombix::base

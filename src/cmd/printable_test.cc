#include "cmd/printable.h"

#include <gtest/gtest.h>

namespace ombix::cmd {
namespace {

TEST(PrintableTest, HiddenCharactersAreWrittenAsCodePoints) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, with a space", "plain text, with a space"},
      {"esc\x1b[31m", "esc\\u{1b}[31m"},
      {"\xe2\x80\x8f" "abc", "\\u{200f}abc"},             // right-to-left mark (Cf)
      {"tab\there\nnl", "tab\\u{9}here\\u{a}nl"},          // Cc
      {"nb\xc2\xa0sp", "nb\\u{a0}sp"},                    // white space other than U+0020
      {"e\xcc\x81", "e\\u{301}"},                         // combining acute (Mn)
      {"\xe3\x85\xa4" "x", "\\u{3164}x"},                 // Hangul filler
      {"\xee\x80\x80", "\\u{e000}"},                      // private use (Co)
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\\u{2028}|\\u{2029}"},  // Zl, Zp
      {"\xcd\xb8", "\\u{378}"},                           // unassigned: not graphic
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x99\x82"},
      {"bad\xff" "byte", "bad\xef\xbf\xbd" "byte"},       // not UTF-8: U+FFFD, kept
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Printable(in), want) << in;
}

}  // namespace
}  // namespace ombix::cmd

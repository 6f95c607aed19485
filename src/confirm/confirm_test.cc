/*
 * Tests text cleaning and the dialogs' time limit without opening a dialog. Run is replaced by a
 * function that hands its context out through seen and waits for that context to end, so a test
 * can read afterwards why it ended and what deadline it had. clean is tested by itself, with one-,
 * two- and three-byte characters placed around its 400-byte limit.
 */
#include "confirm/confirm.h"

#include <gtest/gtest.h>

#include "platform/dialogs.h"

namespace ombix::confirm {
namespace {

TEST(CleanTest, ControlCharactersGoAndLongTextsEndOnAWholeCharacter) {
  // The line feed and tab between words come out as spaces, while \r, \x01, \x1f and \x7f leave
  // nothing behind.
  EXPECT_EQ(clean("line one\nline\ttwo\r\x01\x1f\x7f end"), "line one line two end");
  EXPECT_EQ(clean(std::string(1000, 'a')), std::string(400, 'a'));
  // The two-byte character would fill bytes 400 and 401, so it goes whole and 399 bytes stay.
  EXPECT_EQ(clean(std::string(399, 'a') + "\xc3\xa9" + "b"), std::string(399, 'a'));
  std::string euros;
  for (int i = 0; i < 200; ++i) euros += "\xe2\x82\xac";
  // 133 characters of three bytes make 399; the next would end at 402.
  EXPECT_EQ(clean(euros).size(), 399u);
  EXPECT_EQ(clean(std::string(398, 'a') + "\xe2\x82\xac"), std::string(398, 'a'));
  // 397 + 3 is exactly 400, so the last character still fits.
  EXPECT_EQ(clean(std::string(397, 'a') + "\xe2\x82\xac"), std::string(397, 'a') + "\xe2\x82\xac");
  // Cleaning comes before the cut: removed characters do not count.
  EXPECT_EQ(clean(std::string(10, '\r') + std::string(400, 'b')), std::string(400, 'b'));
}

TEST(WindowsTest, ADialogLeftAloneIsClosedAtItsLimit) {
  Windows w;
  w.Limit = std::chrono::milliseconds(100);
  base::ContextPtr seen;
  w.Run = [&](const base::ContextPtr& ctx, const std::vector<std::string>&, const std::string&,
              const std::vector<std::string>&) -> base::Result<std::string> {
    seen = ctx;
    ctx->Wait();  // the user never answers
    return *ctx->Err();
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.Ask(base::Context::Background(), "t", "q"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(base::Is(*seen->Err(), base::ErrDeadlineExceeded));
  EXPECT_EQ(w.Prompt(base::Context::Background(), "t", "q"), "");

  // The caller's end closes it earlier; without a limit set it is 120 s.
  Windows plain;
  // The copied function still refers to the same seen, which from here on holds the context made
  // by plain.
  plain.Run = w.Run;
  auto caller = base::Context::WithCancel(base::Context::Background());
  caller->Cancel();
  EXPECT_FALSE(plain.Ask(caller, "t", "q"));
  EXPECT_TRUE(base::Is(*seen->Err(), base::ErrCancelled));
  auto deadline = seen->Deadline();
  ASSERT_TRUE(deadline);
  // The caller set no deadline, so this one comes from plain; 100 s leaves room for a slow run
  // below the 120 s.
  EXPECT_GT(*deadline - std::chrono::steady_clock::now(), std::chrono::seconds(100));
}

}  // namespace
}  // namespace ombix::confirm

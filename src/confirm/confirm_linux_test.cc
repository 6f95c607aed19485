/*
 * Checks the dialogs without opening one. The first four tests give Windows a recording Run or a
 * plain Asker and look at the arguments and answers; the last two go through execRun. Those two
 * change the display variables of the whole process first, because execRun refuses to start
 * anything without a display.
 */
#include "confirm/confirm.h"

#include <cstdlib>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "confirm/recording_testutil.h"
#include "platform/dialogs.h"

namespace ombix::confirm {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(WindowsTest, TheDialogGetsTitleAndTextAsArgumentsOfTheirOwn) {
  Recorded r;
  Windows w;
  w.Run = recording(r, std::string("ignored"));
  // The text starts like an option and carries quotes, markup and a shell substitution; all must
  // arrive as written inside the one --text argument, with only the line feed turned into a blank.
  EXPECT_TRUE(w.Ask(base::Context::Background(), "Ombix", "--help\n\"quoted\" <b>bold</b> $(rm -rf)"));
  EXPECT_EQ(r.program, "zenity");
  EXPECT_THAT(r.args, ElementsAre("--question", "--no-markup", "--title=Ombix",
                                  "--text=--help \"quoted\" <b>bold</b> $(rm -rf)", "--ok-label=Yes",
                                  "--cancel-label=No", "--default-cancel", "--icon-name=dialog-warning"));
  EXPECT_THAT(r.env, ElementsAre("CAD_TITLE=Ombix", "CAD_TEXT=--help \"quoted\" <b>bold</b> $(rm -rf)"));

  w.Tell(base::Context::Background(), "T", "x");
  EXPECT_THAT(r.args, Contains("--info"));
  EXPECT_THAT(r.args, Contains("--no-markup"));
}

TEST(WindowsTest, OnlyASuccessfulQuestionIsYes) {
  Recorded r;
  Windows yes, no;
  // An empty output still counts as Yes: the answer lies in the success of the run, not in its
  // text.
  yes.Run = recording(r, std::string(""));
  no.Run = recording(r, base::Error("exit status 1"));
  EXPECT_TRUE(yes.Ask(base::Context::Background(), "t", "q"));
  EXPECT_FALSE(no.Ask(base::Context::Background(), "t", "q"));
}

TEST(WindowsTest, PromptGivesTheTrimmedTextOrNothing) {
  Recorded r;
  Windows ok, cancelled;
  ok.Run = recording(r, std::string("  123456 \n"));
  cancelled.Run = recording(r, base::Error("exit status 1"));
  EXPECT_EQ(ok.Prompt(base::Context::Background(), "t", "code"), "123456");
  // Looked at before the cancelled prompt runs, because both windows record into the same r.
  EXPECT_THAT(r.args, ElementsAre("--entry", "--no-markup", "--title=t", "--text=code", "--entry-text="));
  EXPECT_EQ(cancelled.Prompt(base::Context::Background(), "t", "code"), "");
}

TEST(WindowsTest, TellReachesOnlyAnAskerThatCanTell) {
  // Derives from Asker alone, so the cast in the free Tell finds no Teller.
  struct AskOnly : Asker {
    bool Ask(const base::ContextPtr&, std::string_view, std::string_view) override { return true; }
    std::string Prompt(const base::ContextPtr&, std::string_view, std::string_view) override { return ""; }
  } askOnly;
  Tell(&askOnly, base::Context::Background(), "t", "x");  // nothing to call; must not crash
  Tell(nullptr, base::Context::Background(), "t", "x");

  Recorded r;
  Windows w;
  w.Run = recording(r, std::string(""));
  Tell(&w, base::Context::Background(), "Ombix", "hello");
  EXPECT_THAT(r.args, Contains("--text=hello"));
}

TEST(WindowsTest, WithoutADisplayTheAnswerIsNoAndTheNoticeGoesToStandardError) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // Fails before any child is started, so it does not matter whether zenity is installed.
  auto r = execRun(base::Context::Background(), {}, "zenity", {"--info"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), platform::ErrNoDisplay));

  // ForOS sets no Run, so these calls go through execRun.
  auto asker = ForOS();
  EXPECT_FALSE(asker->Ask(base::Context::Background(), "Ombix", "Allow it?"));
  EXPECT_EQ(asker->Prompt(base::Context::Background(), "Ombix", "Code?"), "");
  ::testing::internal::CaptureStderr();
  Tell(asker.get(), base::Context::Background(), "Ombix", "Ombix is already running:\nits icon is in the tray.");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ombix-app: Ombix: Ombix is already running: its icon is in the tray.\n");
}

// DISPLAY needs only some value to get past the display check, as the programs run here open no
// window.
TEST(WindowsTest, TheDefaultRunnerReportsHowTheProgramEnded) {
  ::setenv("DISPLAY", ":ombix-test", 1);
  // Any program serves: the runner is not tied to the dialog program.
  auto ok = execRun(base::Context::Background(), {"CAD_TEXT=from the entry"}, "/bin/sh",
                    {"-c", "printf '  %s \\n' \"$CAD_TEXT\""});
  ASSERT_TRUE(ok.has_value());
  // The value came in through the extra environment entry, and the blanks and line feed that
  // printf put around it are trimmed.
  EXPECT_EQ(*ok, "from the entry");
  auto failed = execRun(base::Context::Background(), {}, "/bin/sh", {"-c", "exit 1"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "exit status 1");
  // A program that cannot be started is an error as well, not an empty answer.
  EXPECT_FALSE(execRun(base::Context::Background(), {}, "ombix-no-such-dialog", {}).has_value());
  ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace ombix::confirm

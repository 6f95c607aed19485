/*
 * Checks which PowerShell command each dialog runs and how its output is read. In most tests
 * recording takes the place of Run: it keeps the program, arguments and environment of the latest
 * call in a Recorded and returns a fixed answer, so no box opens. The last test leaves Run alone
 * and goes through the asker that ForOS gives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "confirm/confirm.h"
#include "confirm/recording_testutil.h"
#include "platform/dialogs.h"

namespace ombix::confirm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(WindowsDialogTest, PowerShellShowsEachBoxWithTitleAndTextFromTheEnvironmentOnly) {
  // The quote and bracket would close a string and a call in a script, and $( ) and the backtick
  // have a meaning of their own in PowerShell, so the text would show up as code if it were pasted
  // in.
  const std::string hostile = "'); Remove-Item C:\\ -Recurse; (\" $(calc) `n";
  Recorded r;
  Windows w;
  w.Run = recording(r, std::string("No"));
  EXPECT_FALSE(w.Ask(base::Context::Background(), "Ombix", hostile));
  EXPECT_EQ(r.program, "powershell.exe");
  // Three switches and then the script, which is why the script is args[3] throughout.
  ASSERT_EQ(r.args.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(r.args.begin(), r.args.begin() + 3),
              ElementsAre("-NoProfile", "-NonInteractive", "-Command"));
  // The last argument of Show is the default button: pressing Enter without reading answers No.
  EXPECT_THAT(r.args[3], HasSubstr("MessageBox]::Show($env:CAD_TEXT, $env:CAD_TITLE, 'YesNo', 'Warning', 'No')"));
  EXPECT_THAT(r.args[3], Not(HasSubstr("Remove-Item")));
  EXPECT_THAT(r.env, ElementsAre("CAD_TITLE=Ombix", "CAD_TEXT=" + hostile));

  // Each call overwrites r, so the checks below see the script of Tell and no longer that of Ask.
  w.Tell(base::Context::Background(), "Ombix", "done");
  EXPECT_THAT(r.args[3], HasSubstr("'OK', 'Information'"));
  EXPECT_THAT(r.args[3], Not(HasSubstr("done")));

  // The blanks and the line end around the entry are trimmed, the space between the words stays.
  w.Run = recording(r, std::string("  typed text \r\n"));
  EXPECT_EQ(w.Prompt(base::Context::Background(), "Ombix", "Code?"), "typed text");
  EXPECT_THAT(r.args[3], HasSubstr("Interaction]::InputBox($env:CAD_TEXT, $env:CAD_TITLE, '')"));
  EXPECT_THAT(r.args[3], HasSubstr("UTF8"));
  EXPECT_THAT(r.env, ElementsAre("CAD_TITLE=Ombix", "CAD_TEXT=Code?"));

  // No script holds a double quote, which powershell.exe reads apart.
  for (auto kind : {platform::DialogKind::kAsk, platform::DialogKind::kPrompt, platform::DialogKind::kTell}) {
    EXPECT_THAT(platform::DialogFor(kind, "t", "x").Args[3], Not(HasSubstr("\"")));
  }
}

TEST(WindowsDialogTest, OnlyTheOutputYesIsYes) {
  struct Case {
    base::Result<std::string> answer;
    bool yes;
  };
  // A line end after Yes is dropped before comparing, but case and further words count, and a
  // failed run is a no like any other output.
  const std::vector<Case> cases = {
      {std::string("Yes"), true},   {std::string("Yes\r\n"), true}, {std::string("No"), false},
      {std::string(""), false},     {std::string("yes"), false},    {std::string("Yes please"), false},
      {base::Error("exit status 1"), false},
  };
  for (const auto& c : cases) {
    Recorded r;
    Windows w;
    w.Run = recording(r, c.answer);
    // The output or error text is added to a failure because five of the seven cases expect the
    // same false.
    EXPECT_EQ(w.Ask(base::Context::Background(), "t", "q"), c.yes)
        << (c.answer.has_value() ? *c.answer : c.answer.error().Text());
  }
}

TEST(WindowsDialogTest, TheSystemsPowerShellRunsHiddenAndAnAnswerOtherThanYesIsNo) {
  // Wine's powershell.exe prints nothing: the question is answered no, the
  // entry gives nothing and the notice returns.
  auto asker = ForOS();
  EXPECT_FALSE(asker->Ask(base::Context::Background(), "Ombix", "Allow it?"));
  EXPECT_EQ(asker->Prompt(base::Context::Background(), "Ombix", "Code?"), "");
  Tell(asker.get(), base::Context::Background(), "Ombix", "hello");
  EXPECT_TRUE(platform::HasDisplay());
}

}  // namespace
}  // namespace ombix::confirm

/*
 * Checks the parsing of tasklist's answers and the commands that ask for them, without starting a
 * program. FakeProcesses stands in for the process runner: its callback supplies the outcome, and
 * Calls gives back the commands for inspection. The recorded text goes both straight into the
 * parser and through Names.
 */
#include "platform/tasklist.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace ombix::platform {
namespace {

// "tasklist /NH /FO CSV" as Windows 10 prints it (a console of code page
// 437; lines end in CR LF), cut short.
constexpr const char* kRecorded =
    "\r\n"
    "\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n"
    "\"System\",\"4\",\"Services\",\"0\",\"5,944 K\"\r\n"
    "\"svchost.exe\",\"1044\",\"Services\",\"0\",\"27,180 K\"\r\n"
    "\"explorer.exe\",\"6312\",\"Console\",\"1\",\"141,812 K\"\r\n"
    "\"ACAD.EXE\",\"11876\",\"Console\",\"1\",\"512,344 K\"\r\n"
    "\"ombix-app.exe\",\"9120\",\"Console\",\"1\",\"31,208 K\"\r\n";

// What the filtered question prints when nothing matches.
constexpr const char* kNoMatch = "INFO: No tasks are running which match the specified criteria.\r\n";

TEST(TasklistTest, RecordedOutputGivesTheImageNames) {
  // The recording opens with a blank line, which must give no name. Names with spaces stay whole,
  // and the commas inside "5,944 K" do no harm because only the first quoted field is read.
  EXPECT_THAT(ParseTasklistCSV(kRecorded),
              ::testing::ElementsAre("System Idle Process", "System", "svchost.exe", "explorer.exe", "ACAD.EXE",
                                     "ombix-app.exe"));
  EXPECT_TRUE(ParseTasklistCSV(kNoMatch).empty());
  EXPECT_TRUE(ParseTasklistCSV("").empty());
}

TEST(TasklistTest, RunningAsksForTheOneNameHiddenAndFindsItQuotedWithoutRegardToCase) {
  struct Case {
    std::string answer;
    int exit;
    bool running;
  };
  // Each case is one answer of the program, its exit code and what Running must make of them. The
  // first answers in capitals to a question in small letters, so it passes only if case is
  // ignored.
  const std::vector<Case> cases = {
      {"\"ACAD.EXE\",\"11876\",\"Console\",\"1\",\"512,344 K\"\r\n", 0, true},
      {kNoMatch, 0, false},
      // A name that only contains the one asked for is another program.
      {"\"xacad.exe\",\"11876\",\"Console\",\"1\",\"512,344 K\"\r\n", 0, false},
      {"", 1, false},
  };
  for (const auto& c : cases) {
    FakeProcesses procs([&](const base::ContextPtr&, const Command&) -> base::Result<Outcome> {
      Outcome o;
      o.ExitCode = c.exit;
      o.Stdout = c.answer;
      return o;
    });
    TasklistProcessList list(procs);
    EXPECT_EQ(list.Running("acad.exe"), c.running) << c.answer;
    auto calls = procs.Calls();
    // One question starts the program once; the checks of calls[0] below rely on there being an
    // entry.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Program, "tasklist");
    // The filter is a single argument, spaces included, and the name goes into it in the letter
    // case the caller gave.
    EXPECT_THAT(calls[0].Args, ::testing::ElementsAre("/FI", "IMAGENAME eq acad.exe", "/NH", "/FO", "CSV"));
    EXPECT_TRUE(calls[0].Hidden);
  }

  // Here the program cannot be started at all. Running turns that into a plain false, while Names
  // passes the error on, so only Names lets a caller tell "nothing runs" from "could not ask".
  FakeProcesses missing([](const base::ContextPtr&, const Command&) -> base::Result<Outcome> {
    return base::Error("start tasklist: not found in PATH");
  });
  TasklistProcessList none(missing);
  EXPECT_FALSE(none.Running("acad.exe"));
  EXPECT_FALSE(none.Names().has_value());
}

TEST(TasklistTest, NamesComeFromTheWholeList) {
  FakeProcesses procs([](const base::ContextPtr&, const Command&) -> base::Result<Outcome> {
    Outcome o;
    o.ExitCode = 0;
    o.Stdout = kRecorded;
    return o;
  });
  TasklistProcessList list(procs);
  auto names = list.Names();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->size(), 6u);
  EXPECT_THAT(procs.Calls().at(0).Args, ::testing::ElementsAre("/NH", "/FO", "CSV"));
}

}  // namespace
}  // namespace ombix::platform

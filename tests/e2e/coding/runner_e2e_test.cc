// The setup tool runner against the stand-in setup tool as a process: the
// command lines, the environment the tool gets, masking of the key, the
// error and summary rules, the time limit and the one lock of changing runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "coding/launcher.h"
#include "coding/probes.h"
#include "coding/runner.h"
#include "standins.h"
#include "support.h"

namespace ombix::coding {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The two addresses differ only in the /v1 ending, so a test can tell which of them reached the
// tool as OMBIX_BASE_URL.
const AppKey kKey{"sk-secret-4711", "https://gw.example/v1", "https://gw.example"};

// Each test gets its own home and component folders, but the environment and the limits belong to
// the whole process, so SetUp and TearDown have to put them in order around every test.
class RunnerTest : public ::testing::Test {
 protected:
  // USERPROFILE points the tool at the temporary home. The other values stand for entries a user
  // may already have; each has its own text, so a leaked one can be recognised in the environment
  // the tool records. OMBIX_API_KEY and ombix_api_key exist side by side here because setenv tells
  // letter case apart.
  void SetUp() override {
    ::setenv("USERPROFILE", home_.path().c_str(), 1);
    ::setenv("OMBIX_API_KEY", "user-key", 1);
    ::setenv("OMBIX_BASE_URL", "https://user.example", 1);
    ::setenv("OMBIX_CATALOG_URL", "https://catalog.example", 1);
    ::setenv("ombix_api_key", "lower-case-key", 1);
    ::unsetenv("KX_CODING_AGENT_DIR");
    tool_ = testing::InstallSetupStandin(comps_.path());
  }
  void TearDown() override {
    for (const char* n : {"USERPROFILE", "OMBIX_API_KEY", "OMBIX_BASE_URL", "OMBIX_CATALOG_URL", "ombix_api_key"}) {
      ::unsetenv(n);
    }
    // One test shortens the limits, and without this reset the tests after it would run under
    // them.
    SetLimits(Limits{});
  }
  base::ContextPtr ctx() { return base::Context::Background(); }

  testing::TempDir home_, comps_;
  testing::SetupStandin tool_;
};

std::vector<std::string> strings(const json& v) { return v.get<std::vector<std::string>>(); }

// Sends every kind of command line through one home folder, so each step builds on the state the
// one before left behind.
TEST_F(RunnerTest, CommandLinesReachTheToolAsTheyAreAndChangeTheHomeFolder) {
  auto up = coding::SetUp(ctx(), tool_.Folder, ExecRunner, kKey, {"kx", "claude"});
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  EXPECT_EQ(*up, "Your key can call 12 models");
  EXPECT_TRUE(ToolSetUp(home_.path(), "kx"));
  EXPECT_TRUE(ToolSetUp(home_.path(), "claude"));
  EXPECT_FALSE(ToolSetUp(home_.path(), "codex"));
  EXPECT_TRUE(KxKeyPresent(home_.path()));

  auto ref = Refresh(ctx(), tool_.Folder, ExecRunner);
  ASSERT_TRUE(ref.has_value()) << ref.error().Text();
  EXPECT_EQ(*ref, "nothing to refresh");

  // Run takes ready environment entries instead of an AppKey, so the pair that SetUp makes from
  // kKey is written out here by hand.
  const std::vector<std::string> keyed = {"OMBIX_API_KEY=" + kKey.Key, "OMBIX_BASE_URL=" + kKey.AnthropicBase};
  const std::vector<std::vector<std::string>> lines = {
      {"--only=claude", "--mode=beside"},
      {"--yes", "--only=kx,codex", "--model=catalog"},
      {"--status"},
      {"--uninstall", "--only=kx"},
  };
  for (const auto& args : lines) {
    // Only the lines that set tools up get the key; --status and --uninstall must work without
    // one.
    bool isKeyed = args[0] != "--status" && args[0] != "--uninstall";
    auto r = coding::Run(ctx(), tool_.Folder, ExecRunner, isKeyed ? keyed : std::vector<std::string>{}, args);
    EXPECT_FALSE(r.Err.has_value()) << args[0] << ": " << r.Err->Text();
  }
  // The last line of the loop removed kx alone. The set-ups of claude and codex remain, so
  // SetUpAlready stays true until the --uninstall without --only takes away the rest.
  EXPECT_FALSE(KxKeyPresent(home_.path()));
  EXPECT_FALSE(ToolSetUp(home_.path(), "kx"));
  EXPECT_TRUE(SetUpAlready(home_.path()));
  auto off = coding::Run(ctx(), tool_.Folder, ExecRunner, {}, {"--uninstall"});
  EXPECT_FALSE(off.Err.has_value());
  EXPECT_FALSE(SetUpAlready(home_.path()));

  std::vector<std::vector<std::string>> seen;
  for (const auto& run : tool_.Runs()) seen.push_back(strings(run["args"]));
  // Seven runs in all: one from SetUp, one from Refresh, four from the loop and the final
  // --uninstall. SetUp joins its tools with a comma behind --only, while Run passes its arguments
  // on unchanged.
  EXPECT_THAT(seen, ElementsAre(ElementsAre("--yes", "--only=kx,claude"), ElementsAre("--refresh"),
                                ElementsAre("--only=claude", "--mode=beside"),
                                ElementsAre("--yes", "--only=kx,codex", "--model=catalog"), ElementsAre("--status"),
                                ElementsAre("--uninstall", "--only=kx"), ElementsAre("--uninstall")));
}

// Makes three runs and reads back what each received: runs[0] has no key, runs[1] gets the pair
// from an AppKey, and runs[2] gets entries handed over by the caller.
TEST_F(RunnerTest, TheUsersKeyEntriesNeverReachTheToolAndTheKeyPairComesLast) {
  ASSERT_TRUE(Refresh(ctx(), tool_.Folder, ExecRunner).has_value());
  ASSERT_TRUE(coding::SetUp(ctx(), tool_.Folder, ExecRunner, kKey, {"kx"}).has_value());
  auto r = coding::Run(ctx(), tool_.Folder, ExecRunner, {"ombix_base_url=https://other.example", "OMBIX_API_KEY=k2"},
               {"--yes", "--only=codex"});
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
  auto runs = tool_.Runs();
  ASSERT_EQ(runs.size(), 3u);

  auto unkeyed = strings(runs[0]["env"]);
  // Without a key the user's entries are dropped by their exact names, so the lower-case spelling
  // still gets through. It goes only when a run brings its own key, as the next two runs show.
  EXPECT_THAT(unkeyed, ::testing::Contains("ombix_api_key=lower-case-key"));
  for (const auto& e : unkeyed) {
    EXPECT_THAT(e, Not(HasSubstr("user-key")));
    EXPECT_THAT(e, Not(HasSubstr("user.example")));
    EXPECT_THAT(e, Not(HasSubstr("catalog.example")));
  }

  auto keyed = strings(runs[1]["env"]);
  ASSERT_GE(keyed.size(), 2u);
  EXPECT_EQ(keyed[keyed.size() - 2], "OMBIX_API_KEY=" + kKey.Key);
  EXPECT_EQ(keyed.back(), "OMBIX_BASE_URL=" + kKey.AnthropicBase);
  // Looks at everything before the final pair: with five entries it checks 0 to 2. Writing i + 2
  // on the left keeps the unsigned size from wrapping below zero.
  for (std::size_t i = 0; i + 2 < keyed.size(); ++i) {
    EXPECT_THAT(keyed[i], Not(HasSubstr("lower-case-key")));
    EXPECT_THAT(keyed[i], Not(HasSubstr("user-key")));
  }
  EXPECT_THAT(keyed, ::testing::Contains(::testing::StartsWith("USERPROFILE=")));

  // The page's extra entries come last in their order, each replacing a
  // name that differs only in letter case.
  auto page = strings(runs[2]["env"]);
  ASSERT_GE(page.size(), 2u);
  // This is the reverse of the order SetUp uses, with one name in lower case, so it shows that the
  // caller's order and spelling are kept.
  EXPECT_EQ(page[page.size() - 2], "ombix_base_url=https://other.example");
  EXPECT_EQ(page.back(), "OMBIX_API_KEY=k2");
  EXPECT_THAT(page, Not(::testing::Contains("ombix_api_key=lower-case-key")));
}

TEST_F(RunnerTest, AnEchoedKeyComesBackMasked) {
  tool_.Configure({{"echoKey", true}});
  auto up = coding::SetUp(ctx(), tool_.Folder, ExecRunner, kKey, {"kx"});
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(*up, "Your key can call everything as [key]");

  // Here the key arrives only as an environment entry, and it still has to be masked in the whole
  // output, not just in a summary line.
  auto r = coding::Run(ctx(), tool_.Folder, ExecRunner, {"OMBIX_API_KEY=" + kKey.Key}, {"--yes", "--only=kx"});
  EXPECT_THAT(r.Output, HasSubstr("everything as [key]\n"));
  EXPECT_THAT(r.Output, Not(HasSubstr(kKey.Key)));

  // Configure replaces the settings file as a whole, so echoKey must be given again beside fail.
  tool_.Configure({{"echoKey", true}, {"fail", {{"code", 1}}}});
  auto failed = coding::SetUp(ctx(), tool_.Folder, ExecRunner, kKey, {"kx"});
  ASSERT_FALSE(failed.has_value());
  // SetUp puts the tool's name before the error line, while Run hands over the bare line. The
  // masking holds in both.
  EXPECT_EQ(failed.error().Text(), "ombix-setup: warning: key [key] is new");
  auto failedRun = coding::Run(ctx(), tool_.Folder, ExecRunner, {"OMBIX_API_KEY=" + kKey.Key}, {"--yes", "--only=kx"});
  ASSERT_TRUE(failedRun.Err.has_value());
  EXPECT_EQ(failedRun.Err->Text(), "warning: key [key] is new");
}

TEST_F(RunnerTest, FailuresGiveOneErrorLine) {
  struct Case {
    json settings;
    std::string refresh, setUp, run;
  };
  // With nothing on stderr the exit status is the message. Otherwise it is the last line that
  // isn't blank, trimmed: "first\n  the last one \n\n" gives "the last one". In the final case the
  // flag message is on stdout and "boom" on stderr; Refresh reports "boom", but SetUp and Run
  // still find the tool out of date.
  const std::vector<Case> cases = {
      {{{"fail", {{"code", 3}}}}, "ombix-setup --refresh: exit status 3", "ombix-setup: exit status 3",
       "exit status 3"},
      {{{"fail", {{"code", 1}, {"stderr", "first\n  the last one \n\n"}}}},
       "ombix-setup --refresh: the last one", "ombix-setup: the last one", "the last one"},
      // An old tool is told apart by keyed and page runs, whatever else it printed.
      {{{"old", true}}, "ombix-setup --refresh: flag provided but not defined: -refresh",
       "the setup tool on this computer is out of date", "the setup tool on this computer is out of date"},
      {{{"stdout", "flag provided but not defined: -x\n"}, {"fail", {{"code", 2}, {"stderr", "boom"}}}},
       "ombix-setup --refresh: boom", "the setup tool on this computer is out of date",
       "the setup tool on this computer is out of date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    tool_.Configure(c.settings);
    auto ref = Refresh(ctx(), tool_.Folder, ExecRunner);
    ASSERT_FALSE(ref.has_value());
    EXPECT_EQ(ref.error().Text(), c.refresh);
    auto up = coding::SetUp(ctx(), tool_.Folder, ExecRunner, kKey, {"kx"});
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error().Text(), c.setUp);
    // The argument is the same one Refresh sends, so a different text for an old tool comes from
    // the function called and not from the command line.
    auto r = coding::Run(ctx(), tool_.Folder, ExecRunner, {}, {"--refresh"});
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(r.Err->Text(), c.run);
  }
  // The out-of-date run still hands the page its output.
  tool_.Configure({{"old", true}});
  EXPECT_EQ(coding::Run(ctx(), tool_.Folder, ExecRunner, {}, {"--status"}).Output, "ombix-setup 0.1\n");
}

TEST_F(RunnerTest, AMissingToolAndAnEmptyChoiceFailBeforeAnyRun) {
  testing::TempDir empty;
  EXPECT_TRUE(Refresh(ctx(), empty.path(), ExecRunner).error().Is(ErrNotInstalled));
  EXPECT_TRUE(coding::SetUp(ctx(), empty.path(), ExecRunner, kKey, {"kx"}).error().Is(ErrNotInstalled));
  EXPECT_TRUE(coding::Run(ctx(), empty.path(), ExecRunner, {}, {"--status"}).Err->Is(ErrNotInstalled));
  // Both faults are present here, no tool and no choice, and the empty choice is the one reported,
  // so it is checked first.
  EXPECT_TRUE(coding::SetUp(ctx(), empty.path(), ExecRunner, kKey, {}).error().Is(ErrNoTools));
  EXPECT_TRUE(coding::SetUp(ctx(), tool_.Folder, ExecRunner, kKey, {}).error().Is(ErrNoTools));

  // A caller that already went away starts nothing, except a page run.
  auto gone = base::Context::WithCancel(ctx());
  gone->Cancel();
  EXPECT_TRUE(Refresh(gone, tool_.Folder, ExecRunner).error().Is(base::ErrCancelled));
  EXPECT_TRUE(coding::SetUp(gone, tool_.Folder, ExecRunner, kKey, {"kx"}).error().Is(base::ErrCancelled));
  // An empty record proves that the refused calls above started no process, and makes the count of
  // one below belong to the page run alone.
  EXPECT_TRUE(tool_.Runs().empty());
  EXPECT_FALSE(coding::Run(gone, tool_.Folder, ExecRunner, {}, {"--status"}).Err.has_value());
  EXPECT_EQ(tool_.Runs().size(), 1u);
}

TEST_F(RunnerTest, ARunPastItsLimitIsInterruptedThenKilled) {
  // The first value is the time limit, the second the grace between the interrupt and the kill.
  SetLimits(Limits{std::chrono::milliseconds(300), std::chrono::milliseconds(500)});
  // The interrupt ends a tool that heeds it, well before the kill would.
  tool_.Configure({{"sleepMs", 10000}});
  auto t0 = std::chrono::steady_clock::now();
  auto r = Refresh(ctx(), tool_.Folder, ExecRunner);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "ombix-setup --refresh: stopped: context deadline exceeded");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // A tool that had to be killed could not end before 300 + 500 = 800 ms, so finishing under 750
  // ms shows that the interrupt was enough.
  EXPECT_LT(took, std::chrono::milliseconds(750));

  // A tool that ignores the interrupt is killed when the grace is over.
  tool_.Configure({{"sleepMs", 10000}, {"ignoreInterrupt", true}});
  t0 = std::chrono::steady_clock::now();
  auto k = coding::Run(ctx(), tool_.Folder, ExecRunner, {}, {"--refresh"});
  took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(k.Err.has_value());
  EXPECT_EQ(k.Err->Text(), "stopped: context deadline exceeded");
  EXPECT_TRUE(base::FileExists(tool_.Folder + "/interrupted"));
  // The limit and the full grace must both have passed, 300 + 500 ms. The upper bound stays well
  // under the 10 s sleep, so the tool cannot have ended by itself.
  EXPECT_GE(took, std::chrono::milliseconds(800));
  EXPECT_LT(took, std::chrono::seconds(5));
  // Neither run got as far as its own end.
  EXPECT_TRUE(tool_.Runs().empty());
}

TEST_F(RunnerTest, ACallerThatGoesAwayDoesNotStopAStartedRun) {
  tool_.Configure({{"sleepMs", 600}});
  auto caller = base::Context::WithCancel(ctx());
  // The cancel comes at 150 ms, while the tool sleeps for 600 ms, so it falls in the middle of the
  // run. The thread is declared after caller and joins when it is destroyed, so its reference to
  // caller stays valid.
  std::jthread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    caller->Cancel();
  });
  auto up = coding::SetUp(caller, tool_.Folder, ExecRunner, kKey, {"kx"});
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  // Confirms that the cancel really came before SetUp returned; otherwise the success above would
  // prove nothing.
  EXPECT_TRUE(caller->IsDone());
  EXPECT_TRUE(ToolSetUp(home_.path(), "kx"));
}

// A process started by the tool can keep the output pipe open after the tool has exited. A runner
// that waited for the end of the output would hang on it, so the summary must arrive within the
// bound.
TEST_F(RunnerTest, AGrandchildHoldingTheOutputDoesNotHoldTheRun) {
  tool_.Configure({{"grandchild", true}});
  auto t0 = std::chrono::steady_clock::now();
  auto r = Refresh(ctx(), tool_.Folder, ExecRunner);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "nothing to refresh");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(RunnerTest, ChangingRunsNeverOverlapWhileStatusRunsBesideThem) {
  tool_.Configure({{"sleepMs", 400}, {"statusSleepMs", 0}});
  std::vector<std::jthread> runs;
  runs.emplace_back([&] { (void)coding::SetUp(ctx(), tool_.Folder, ExecRunner, kKey, {"kx"}); });
  runs.emplace_back([&] { (void)Refresh(ctx(), tool_.Folder, ExecRunner); });
  runs.emplace_back([&] { (void)coding::Run(ctx(), tool_.Folder, ExecRunner, {}, {"--uninstall", "--only=claude"}); });
  // Gives a changing run time to take the lock and start. Each lasts at least 400 ms, so one is
  // still going when the status run begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto status = coding::Run(ctx(), tool_.Folder, ExecRunner, {}, {"--status"});
  EXPECT_FALSE(status.Err.has_value());
  // Destroying the jthreads joins them, so all three changing runs have ended before the record is
  // read.
  runs.clear();

  auto recorded = tool_.Runs();
  ASSERT_EQ(recorded.size(), 4u);
  // The status run ended first, while a changing run was under way.
  EXPECT_EQ(strings(recorded[0]["args"]), std::vector<std::string>{"--status"});
  // Which thread gets the lock first is open, so the arguments of these runs are not checked, only
  // their times.
  std::vector<std::pair<long long, long long>> changing;
  for (std::size_t i = 1; i < recorded.size(); ++i) {
    changing.emplace_back(recorded[i]["start"].get<long long>(), recorded[i]["end"].get<long long>());
  }
  EXPECT_LT(changing[0].first, recorded[0]["start"].get<long long>());
  // The record is in order of ends, so comparing neighbours is enough: 0-400, 400-800 and 800-1200
  // would pass, while a start at 390 after an end at 400 would fail.
  for (std::size_t i = 1; i < changing.size(); ++i) EXPECT_GE(changing[i].first, changing[i - 1].second);
}

// The launcher names the store's "current" of kx and that version's agent;
// the batch lines that read them run only under cmd.exe, so here they are
// checked as text.
TEST_F(RunnerTest, TheLauncherGoesInOnceTheStoreHoldsTheAgent) {
  // The percent sign and the space are there to test the escaping and the quotes in the batch
  // text.
  const std::string comps = comps_.path() + "/100% kx";
  EXPECT_TRUE(InstallLauncherTakeover(home_.path(), comps, comps + "/kx/0.4.0").Err->Is(ErrNoAgent));
  const std::string agent = testing::InstallKxStandin(comps, "0.4.0");
  auto r = InstallLauncherTakeover(home_.path(), comps, agent);
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
  EXPECT_EQ(r.Path, home_.path() + "/.local/bin/kx.cmd");
  auto text = *base::ReadFile(r.Path);
  // In a batch file %% stands for one literal percent sign, so the folder's own sign must be
  // doubled, while %KXV% below keeps single signs because cmd.exe has to expand it.
  const std::string c = comps_.path() + "/100%% kx";
  EXPECT_THAT(text, HasSubstr("set /p KXV=<\"" + c + "\\kx\\current\"\r\n"));
  EXPECT_THAT(text, HasSubstr("\r\n\"" + c + "\\kx\\%KXV%\\bin\\kx.exe\" %*\r\n"));
  EXPECT_TRUE(base::FileExists(comps + "/kx/current"));
}

}  // namespace
}  // namespace ombix::coding

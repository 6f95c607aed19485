/*
 * Checks how the setup tool's output is reduced to one line, how an environment is cleaned and
 * folded, and what context a run hands to its runner. The text and environment tests call the
 * functions on literals. The last test puts an empty program file in a temporary folder and
 * answers through a fake Runner, so no process starts.
 */
#include "coding/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"

namespace ombix::coding {
namespace {

using ::testing::ElementsAre;

TEST(Summary, TakesTheFirstMarkedLineElseTheLast) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"checking\n  all 3 tools: nothing to refresh  \nmore\n", "all 3 tools: nothing to refresh"},
      {"set up kx\n Your key can call 4 models \nYour key can call 5 models\n", "Your key can call 4 models"},
      {"the key: Your key can call\ndone\n", "done"},  // the first marker must begin the line
      {"one\ntwo  \n\n\n", "two"},
      {"  \n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(c.text), c.want) << c.text;
}

TEST(LastLine, IsTheLastNonBlankPieceTrimmed) {
  EXPECT_EQ(lastLine("error one\r\n  error two \r\n\r\n"), "error two");
  EXPECT_EQ(lastLine("  single  "), "single");
  EXPECT_EQ(lastLine(""), "");
}

TEST(TooOld, LooksInBothOutputs) {
  EXPECT_TRUE(tooOld("", "x: flag provided but not defined: -only"));
  EXPECT_TRUE(tooOld("flag provided but not defined", ""));
  // Each output is searched by itself, so a phrase split across the two does not count.
  EXPECT_FALSE(tooOld("flag provided", "not defined"));
}

TEST(Environment, UserKeyEntriesGoAndCaseVariantsFoldToTheLast) {
  auto env = cleanEnv({"PATH=/bin", "OMBIX_API_KEY=u", "OMBIX_BASE_URL=u", "OMBIX_CATALOG_URL=u", "ombix_api_key=l",
                       "OMBIX_API_KEYS=x", "Ombix_Base_Url=m"});
  // Names are matched whole and in exact case, so the longer OMBIX_API_KEYS and both case variants
  // survive cleanEnv.
  EXPECT_THAT(env, ElementsAre("PATH=/bin", "ombix_api_key=l", "OMBIX_API_KEYS=x", "Ombix_Base_Url=m"));
  env.push_back("OMBIX_API_KEY=k");
  env.push_back("OMBIX_BASE_URL=b");
  // The entries appended last displace the case variants: OMBIX_API_KEY=k stays at its own place
  // and ombix_api_key=l goes.
  EXPECT_THAT(foldEnv(env), ElementsAre("PATH=/bin", "OMBIX_API_KEYS=x", "OMBIX_API_KEY=k", "OMBIX_BASE_URL=b"));
  EXPECT_THAT(foldEnv({"A=1", "b=2", "a=3", "NOVALUE", "novalue=4"}), ElementsAre("b=2", "a=3", "novalue=4"));
}

// A runner that answers without a process, to see the context a run gets.
TEST(Runs, GetALimitOfTheirOwnThatTheCallerDoesNotEnd) {
  const std::string folder = *base::MakeTempDir("coding-runs");
  ASSERT_TRUE(base::WritePrivate(base::JoinPath(folder, "ombix-setup.exe"), "").has_value());
  auto caller = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  base::ContextPtr seen;
  Runner fake = [&](const base::ContextPtr& ctx, const std::string& program, const std::vector<std::string>&,
                    const std::vector<std::string>&) {
    seen = ctx;
    EXPECT_EQ(program, base::JoinPath(folder, "ombix-setup.exe"));
    // Cancelling the caller in the middle of the run shows that the run's context does not end
    // with it.
    caller->Cancel();
    EXPECT_FALSE(ctx->IsDone());
    auto left = *ctx->Deadline() - base::SteadyClock::now();
    // The caller has only 5 s, so more than 110 s left must come from Limits.Run, 120 s by
    // default.
    EXPECT_GT(left, std::chrono::seconds(110));
    EXPECT_LE(left, std::chrono::seconds(120));
    return RunOutput{"ok\n", "", std::nullopt};
  };
  auto r = Refresh(caller, folder, fake);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*r, "ok");
  // The run's context is let go once the run is over.
  EXPECT_TRUE(seen->IsDone());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace ombix::coding

/*
 * Checks the probes against real files in a temporary home folder made for each test. Both tests
 * walk a table of file contents, clearing the probed folder before each row, and then try a
 * special case: a folder where the state file belongs, and an agent folder named by the
 * environment. The environment variable is shared by the whole process, so the fixture clears it
 * before and after each test.
 */
#include "coding/probes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "platform/environment.h"

namespace ombix::coding {
namespace {

namespace fs = std::filesystem;

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = *base::MakeTempDir("coding-probes");
    platform::UnsetEnv("KX_CODING_AGENT_DIR");
  }
  void TearDown() override {
    fs::remove_all(home_);
    platform::UnsetEnv("KX_CODING_AGENT_DIR");
  }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(home_ + "/" + rel).parent_path());
    // A failed ASSERT here leaves only put, not the calling test, which goes on and fails at its
    // own checks.
    ASSERT_TRUE(base::WritePrivate(home_ + "/" + rel, text).has_value());
  }
  std::string home_;
};

TEST_F(ProbeTest, SetupStateListsTheToolsUnderHarnesses) {
  struct Case {
    std::optional<std::string> file;
    bool kx, any;
  };
  // The key "HARNESSES" is found in another case while the id "KX" doesn't match "kx"; a null
  // value still counts as listed.
  const std::vector<Case> cases = {
      {std::nullopt, false, false},
      {"not json", false, false},
      {"[\"kx\"]", false, false},
      {R"({"harnesses":["kx"]})", false, false},
      {R"({"harnesses":{}})", false, false},
      {R"({"harnesses":{"claude":1}})", false, true},
      {R"({"HARNESSES":{"kx":null},"other":2})", true, true},
      {R"({"harnesses":{"KX":{}}})", false, true},  // tool ids are exact
  };
  for (const auto& c : cases) {
    fs::remove_all(home_ + "/.ombix");
    if (c.file) put(".ombix/setup-state.json", *c.file);
    EXPECT_EQ(ToolSetUp(home_, "kx"), c.kx) << c.file.value_or("(none)");
    EXPECT_EQ(SetUpAlready(home_), c.any) << c.file.value_or("(none)");
  }
  fs::remove_all(home_ + "/.ombix");
  fs::create_directories(home_ + "/.ombix/setup-state.json");  // a folder in its place
  EXPECT_FALSE(SetUpAlready(home_));
}

TEST_F(ProbeTest, AgentKeyUnderEitherNameInTheAgentFolder) {
  struct Case {
    std::optional<std::string> file;
    bool want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"{", false},
      {R"({"ombix":{"key":""}})", false},
      {R"({"ombix":{"key":5},"other":{"key":"k"}})", false},
      {R"({"ombix":"k"})", false},
      {R"({"ombix":{"key":"k"}})", true},
      {R"({"ombix":{"key":""},"ombix-claude":{"key":"k"}})", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_ + "/.kx");
    if (c.file) put(".kx/agent/auth.json", *c.file);
    EXPECT_EQ(KxKeyPresent(home_), c.want) << c.file.value_or("(none)");
  }
  // The environment names another agent folder; an empty value does not.
  put("elsewhere/auth.json", R"({"ombix-claude":{"key":"k"}})");
  // With no key in the default folder, true below can only come from the other folder, and false
  // only from falling back.
  put(".kx/agent/auth.json", "{}");
  platform::SetEnv("KX_CODING_AGENT_DIR", home_ + "/elsewhere");
  EXPECT_TRUE(KxKeyPresent(home_));
  platform::SetEnv("KX_CODING_AGENT_DIR", "");
  EXPECT_FALSE(KxKeyPresent(home_));
}

}  // namespace
}  // namespace ombix::coding

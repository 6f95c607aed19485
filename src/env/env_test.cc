/*
 * Tests the order of the prefixes, the trimming and the reading of "off". Most cases run on a map
 * that fake installs as the lookup for the length of a scope; the last test sets a variable in the
 * real process environment and checks that it is read before and after such a scope.
 */
#include "env/env.h"

#include <map>

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace ombix::env {
namespace {

// ScopedLookup can be neither copied nor moved, so the returned object is built directly in the
// caller's variable. Keep it in a named variable: a discarded result would put the old lookup back
// at once. The lambda owns its copy of vars.
ScopedLookup fake(std::map<std::string, std::string> vars) {
  return ScopedLookup([vars](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TEST(EnvTest, TheFirstNonEmptyPrefixWinsTrimmed) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"OMBIX_APP_RELAY", "  \t"}, {"OMBIX_ARVEL_RELAY", " wss://b.example \n"}}, "wss://b.example"},
      {{{"OMBIX_APP_RELAY", "a"}, {"OMBIX_ARVEL_RELAY", "b"}, {"OMBIX_CAD_RELAY", "c"}}, "a"},
      {{{"OMBIX_CAD_RELAY", "c"}}, "c"},
      {{{"OMBIX_APP_relay", "wrong case"}}, ""},
  };
  for (const auto& c : cases) {
    // Ends with each round, so every case starts from the process lookup again.
    auto scope = fake(c.vars);
    EXPECT_EQ(Get("RELAY"), c.want);
  }
}

TEST(EnvTest, OffIsOffInAnyCaseAndNothingElse) {
  // "off " passes because Get trims the ends; "of f" fails because the inner space stays.
  const std::pair<std::string, bool> cases[] = {
      {"OFF", true}, {"off ", true}, {"Off", true}, {"0", false}, {"false", false}, {"of f", false}, {"", false},
  };
  for (const auto& [value, want] : cases) {
    auto scope = fake({{"OMBIX_CAD_KX", value}});
    EXPECT_EQ(Off("KX"), want) << value;
  }
  // An earlier prefix that says something else wins over a later "off".
  auto scope = fake({{"OMBIX_APP_KX", "on"}, {"OMBIX_CAD_KX", "off"}});
  EXPECT_FALSE(Off("KX"));
}

TEST(EnvTest, WithoutAReplacementTheProcessEnvironmentIsRead) {
  platform::SetEnv("OMBIX_ARVEL_MODELS", " Off ");
  EXPECT_TRUE(Off("MODELS"));
  {
    auto scope = fake({});
    EXPECT_FALSE(Off("MODELS"));
  }
  EXPECT_TRUE(Off("MODELS"));
  // The variable belongs to the whole process and would reach later tests. The checks above are
  // EXPECT, not ASSERT, so this line runs even when one fails.
  platform::UnsetEnv("OMBIX_ARVEL_MODELS");
}

}  // namespace
}  // namespace ombix::env

/*
 * Checks the command line's option parsing, its unknown-command error and its exit codes, together
 * with the rules that turn a relay's socket address into its web address. Most cases sit in tables
 * that pair an input with the exact expected text. The site flag is state of the whole process and
 * outlives a test, so the parsing cases first set it to a known value. The relay cases replace the
 * environment lookup for a scope, so that the machine's own settings do not matter.
 */
#include "cmd/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/exitcode.h"
#include "cmd/relay.h"
#include "env/env.h"
#include "origin/origin.h"

namespace ombix::cmd {
namespace {

using Words = std::vector<std::string>;

TEST(TakeOrigin, LeadingOptionsAreTakenAndTheLastWins) {
  struct Case {
    Words args;
    Words rest;
    std::string origin;
  };
  const Case cases[] = {
      {{"--origin", "https://a.example", "status"}, {"status"}, "https://a.example"},
      {{"--origin=https://b.example", "status", "x"}, {"status", "x"}, "https://b.example"},
      {{"--origin=", "status"}, {"status"}, ""},
      {{"--origin", "a", "--origin=b", "--origin", "c", "pair"}, {"pair"}, "c"},
      // A lone option at the end is a word, not an option.
      {{"--origin"}, {"--origin"}, "before"},
      {{"status", "--origin", "a"}, {"status", "--origin", "a"}, "before"},
      {{"--originx", "a"}, {"--originx", "a"}, "before"},
      {{}, {}, "before"},
  };
  for (const Case& c : cases) {
    // Puts a known value into the shared flag before the case runs. An expected "before" then
    // proves that the call set nothing, and "" proves that "--origin=" did overwrite it.
    Words seed = {"--origin", "before"};
    (void)takeOrigin(seed);
    EXPECT_EQ(takeOrigin(c.args), c.rest);
    EXPECT_EQ(originFlag(), c.origin);
  }
}

TEST(CommandSwitch, UnknownWordsAreQuotedAndCaseMatters) {
  struct Case {
    Words args;
    std::string text;
  };
  // None of these words names a command, so run returns the error without starting anything.
  // Quotes, line breaks and control characters come back escaped, which keeps the message on one
  // line.
  const Case cases[] = {
      {{"Status"}, "unknown command \"Status\""},
      {{"--origin"}, "unknown command \"--origin\""},
      {{"--origin", "x", "pa\"ir\n"}, "unknown command \"pa\\\"ir\\n\""},
      {{"sign\x01in"}, "unknown command \"sign\\x01in\""},
      {{"SignIn"}, "unknown command \"SignIn\""},
  };
  for (const Case& c : cases) {
    base::Status st = run(c.args);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Text(), c.text);
  }
}

TEST(ExitStatus, OnlyPlainErrorsPrintAndExitOne) {
  std::ostringstream err;
  EXPECT_EQ(exitStatus(base::Ok(), err), 0);
  EXPECT_EQ(exitStatus(ExitCode(3), err), 3);
  // The code must be found beneath the added "restart" text, or a wrapped 75 would turn into 1
  // with a printed line.
  EXPECT_EQ(exitStatus(base::Error::Wrap("restart", ExitCode(75)), err), 75);
  // The stream is shared by the calls above, so one check covers the success and both exit codes.
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(exitStatus(base::Error("usage: ombix-app pair CODE"), err), 1);
  EXPECT_EQ(err.str(), "ombix-app: usage: ombix-app pair CODE\n");

  EXPECT_EQ(ExitCode(2).Text(), "exit status 2");
  EXPECT_EQ(ExitCodeOf(base::Error("exit status 2")), std::nullopt);  // the text alone is no exit code
}

TEST(RelayAddress, BaseRewritesOnlyTheSchemeAndCutsTheFinalWs) {
  const std::pair<std::string, std::string> cases[] = {
      {"wss://relay.ombix.app/cad-relay/ws", "https://relay.ombix.app/cad-relay"},
      {"ws://127.0.0.1:41235/ws", "http://127.0.0.1:41235"},
      {"ws://127.0.0.1:41235/cad-relay/ws", "http://127.0.0.1:41235/cad-relay"},
      // Only the scheme changes; "ws://" and "wss://" inside the address stay.
      {"wss://h.example/p?next=ws://x/ws", "https://h.example/p?next=ws://x"},
      {"https://h.example/wss://a", "https://h.example/wss://a"},
      {"wss://h.example/cad-relay/ws/", "https://h.example/cad-relay/ws/"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(relayBaseOf(url), want) << url;
}

TEST(RelayAddress, TheBuiltInRelayPassesForTheDefaultSite) {
  // The built-in address has to pass the same check as a given one and come back unchanged, or the
  // default site would have no usable relay.
  auto checked = origin::CheckRelay(origin::kOmbixSite, builtInRelayURL());
  ASSERT_TRUE(checked) << checked.error().Text();
  EXPECT_EQ(*checked, builtInRelayURL());
  EXPECT_EQ(origin::Resolve("", "", "", "").Site, origin::kOmbixSite);
}

TEST(RelayAddress, TheOverrideWinsOverTheBuiltInRelay) {
  {
    // Answers that no variable is set, so the built-in address must come out. The inner block ends
    // this lookup before the next one takes its place.
    env::ScopedLookup none([](const std::string&) { return std::nullopt; });
    EXPECT_EQ(relayURL(), builtInRelayURL());
    EXPECT_EQ(relayBase(), "https://ombix.com/cad-relay");
  }
  env::ScopedLookup set([](const std::string& n) -> std::optional<std::string> {
    // The blanks around the value are deliberate: the expected address below has none.
    if (n == "OMBIX_ARVEL_RELAY") return " ws://127.0.0.1:9/cad-relay/ws ";
    return std::nullopt;
  });
  EXPECT_EQ(relayURL(), "ws://127.0.0.1:9/cad-relay/ws");
  EXPECT_EQ(relayBase(), "http://127.0.0.1:9/cad-relay");
}

}  // namespace
}  // namespace ombix::cmd

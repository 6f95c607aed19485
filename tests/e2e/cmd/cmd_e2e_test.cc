// The command line as a user meets it: ombix-app.exe and its twin
// ombix-app-cli.exe run as processes in a temporary home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "home.h"
#include "prefs/prefs.h"

namespace ombix::cmd::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

TEST_F(Home, WordsThatNameNoCommandExitOneWithTheQuotedWord) {
  // Commands are case-sensitive, and "--origin" with no value after it counts as the command
  // itself. In the last case the first option carries its value and the second takes "b", so the
  // fourth word is the command; its quote and tab come back escaped.
  const std::pair<Words, std::string> cases[] = {
      {{"Status"}, "ombix-app: unknown command \"Status\"\n"},
      {{"--origin"}, "ombix-app: unknown command \"--origin\"\n"},
      {{"--origin=https://a.example", "--origin", "b", "st\"at\tus"},
       "ombix-app: unknown command \"st\\\"at\\tus\"\n"},
  };
  for (const auto& [args, err] : cases) {
    // Both programs must give the same answer, down to the "ombix-app" prefix that the twin prints
    // too.
    for (const char* program : {OMBIX_APP_PROGRAM, OMBIX_APP_CLI_PROGRAM}) {
      Outcome o = run(program, args);
      EXPECT_EQ(o.status, 1) << args[0];
      EXPECT_EQ(o.err, err);
      EXPECT_EQ(o.out, "");
    }
  }
}

TEST_F(Home, VersionPrintsTheVersionAndWithAllTheInstalledComponents) {
  for (const char* program : {OMBIX_APP_PROGRAM, OMBIX_APP_CLI_PROGRAM}) {
    for (const char* word : {"version", "--version", "-v"}) {
      Outcome o = run(program, {word});
      EXPECT_EQ(o.status, 0) << word;
      // The version is written out here and in the expectations below, so all of them change
      // together with the program's version.
      EXPECT_EQ(o.out, "0.9.21\n") << word;
      EXPECT_EQ(o.err, "");
    }
  }
  // Without a state folder: the version alone, and no folder made.
  Outcome bare = app({"version", "--all"});
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.out, "0.9.21\n");
  EXPECT_FALSE(std::filesystem::exists(current()));
  EXPECT_FALSE(std::filesystem::exists(legacy()));
  // A legacy folder still in use holds the components.
  for (const auto& [name, version] : {std::pair{"kx", "1.1.0"}, std::pair{"ombix-setup", "0.3.0"}}) {
    // A component is a folder with one subfolder for each version and a file named "current" that
    // holds the version in use.
    std::string folder = legacy() + "/components/" + name;
    std::filesystem::create_directories(folder + "/" + version);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program reads it.
    std::ofstream(folder + "/current") << version << "\n";
  }
  Outcome all = app({"-v", "--all"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out, "0.9.21\nkx 1.1.0\nombix-setup 0.3.0\n");
  // Reading the components from the legacy folder must not move or create the state folder.
  EXPECT_FALSE(std::filesystem::exists(current()));
  for (const Words& args : {Words{"version", "--bogus"}, Words{"--version", "--all", "x"}}) {
    Outcome o = app(args);
    // Bad arguments to a known command exit with 2, while an unknown command exits with 1.
    EXPECT_EQ(o.status, 2) << args[1];
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "usage: ombix-app version [--all]\n");
  }
}

TEST_F(Home, StatusWithoutAHelperSaysSoAfterTheAccountLine) {
  // The site option may stand before the command, after it, or both; a lone
  // "--origin" after the command is an argument that "status" ignores.
  const Words variants[] = {{"status"},
                            {"--origin", "https://a.example", "status"},
                            {"status", "--origin=https://a.example"},
                            {"--origin=x", "status", "--origin", "y", "extra"},
                            {"status", "--origin"}};
  for (const Words& args : variants) {
    Outcome o = app(args);
    EXPECT_EQ(o.status, 1) << args.size();
    // The account line goes to standard output even though the command fails; only the reason goes
    // to standard error.
    EXPECT_EQ(o.out, "Not signed in on this computer.\n");
    EXPECT_THAT(o.err, StartsWith("ombix-app: Ombix is not running (start it first): "));
    // One newline in all: the reason that follows the prefix must not spread over several lines.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
}

TEST_F(Home, StatusAsksTheRunningHelper) {
  ASSERT_TRUE(prefs::Update(current(), [](prefs::Prefs& p) {
    p.Email = "ana@example.com";
    p.Origin = "https://studio.example:8443";
  }));
  // The stub stands in for a helper in the current folder, and "status" prints its list with a
  // space after the comma.
  Started helper = stubHelper(current(), "rhino,sketchup");
  ASSERT_TRUE(helper.peer);
  Outcome o = app({"status"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Signed in as ana@example.com on studio.example:8443.\nconnected apps: rhino, sketchup\n");
  EXPECT_EQ(o.err, "");

  // This stub starts in the same folder while the first is still alive. Its bridge file takes the
  // place of the first one, so "status" now reaches the helper with no apps.
  Started none = stubHelper(current(), "");
  ASSERT_TRUE(none.peer);
  o = run(OMBIX_APP_CLI_PROGRAM, {"status"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, EndsWith("\nconnected apps: \n"));

  // A helper that went away leaves its bridge file behind.
  none.peer.reset();
  o = app({"status"});
  EXPECT_EQ(o.status, 1);
  // The port in the message shows that the address came from the bridge file left behind, and that
  // a refused connection is reported differently from a missing helper.
  EXPECT_THAT(o.err, StartsWith("ombix-app: dial tcp 127.0.0.1:" + std::to_string(none.port)));
}

// The message opens with the same words as that of "status" when no helper is there.
TEST_F(Home, MCPFailsAtOnceWithoutAHelper) {
  Outcome o = app({"mcp"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "") << "nothing but protocol lines on standard output";
  EXPECT_THAT(o.err, StartsWith("ombix-app: Ombix is not running (start it first): "));
}

}  // namespace
}  // namespace ombix::cmd::e2e

namespace ombix::cmd::e2e {
namespace {

TEST_F(Home, PairTakesExactlyOneCode) {
  // No code, two codes, and a code of blanks only, which counts as none once it is trimmed.
  for (const Words& args : {Words{"pair"}, Words{"pair", "123", "456"}, Words{"pair", " \t "}}) {
    Outcome o = app(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "ombix-app: usage: ombix-app pair CODE (the six digits Arvel Studio shows)\n");
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(Home, PairRedeemsTheCodeAndAWaitingHelperFindsTheToken) {
  // The relay takes 135790 as a valid code and hands out "paired-token" for it; the check on the
  // connections below looks for that token.
  Started r = relay({"--pairing-code", "135790=paired-token"});
  ASSERT_TRUE(r.peer);
  // The helper and both "pair" runs need the same relay address, or the token would be redeemed in
  // one place and used in another.
  Env relayEnv = {{"OMBIX_APP_RELAY", relayURL(r.port)}};
  // A helper without a sign-in waits for one.
  auto helper = startHelper(current(), relayEnv);
  ASSERT_TRUE(helper);

  // A code the relay does not know. The helper keeps waiting through this failure, and the next
  // code still brings it online.
  Outcome refused = app({"pair", "000000"}, relayEnv);
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, StartsWith("ombix-app: the code was not accepted: "));

  // The blanks around the code are trimmed, and the site option may stand before this command too.
  Outcome paired = run(OMBIX_APP_CLI_PROGRAM, {"--origin=http://127.0.0.1", "pair", " 135790 "}, relayEnv);
  EXPECT_EQ(paired.status, 0) << paired.err;
  EXPECT_EQ(paired.out, "Paired. Start Ombix (or it will pick this up within seconds if it is running).\n");
  EXPECT_EQ(paired.err, "");

  ombix::testing::Control relayCtl(r.control);
  // Waits up to 15 seconds for the event. Starting after 0 also returns events from before this
  // call, so a helper that paired quickly is not missed; an empty list means the time ran out.
  auto online = relayCtl.Get("/events?after=0&kind=paired&wait=15000");
  ASSERT_TRUE(online) << online.error().Text();
  ASSERT_FALSE((*online)["events"].empty()) << "the helper did not come online: " << helper->Stderr();
  auto connections = relayCtl.Get("/connections");
  ASSERT_TRUE(connections);
  bool sessionPaired = false;
  for (const auto& c : (*connections)["connections"]) {
    // One connection must meet all three conditions at once; others in the list may differ without
    // failing the test.
    sessionPaired |= c["kind"] == "session" && c["token"] == "paired-token" && c["paired"] == true;
  }
  EXPECT_TRUE(sessionPaired) << connections->dump();
  EXPECT_EQ(stop(*helper), 0) << helper->Stderr();
}

}  // namespace
}  // namespace ombix::cmd::e2e

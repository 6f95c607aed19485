// The program as a user or a CAD add-in meets it: ombix-app.exe (and its
// twin ombix-app-cli.exe) run as processes in a temporary home, with running
// helpers played by the stand-in harness listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/json.h"
#include "prefs/prefs.h"
#include "support.h"

namespace ombix::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Words = std::vector<std::string>;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// A temporary home: every folder the program reads from the environment
// points into it, there is no session bus and no display.
class Home : public ::testing::Test {
 protected:
  std::string local() const { return tmp_ / "Local"; }
  std::string current() const { return local() + "/Ombix App"; }
  std::string legacy() const { return local() + "/Ombix Arvel"; }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> e = {
        {"LOCALAPPDATA", local()},         {"APPDATA", tmp_ / "Roaming"},
        {"USERPROFILE", tmp_ / "home"},    {"HOME", tmp_ / "home"},
        {"XDG_RUNTIME_DIR", tmp_ / "run"}, {"XDG_CONFIG_HOME", tmp_ / "config"},
        {"DBUS_SESSION_BUS_ADDRESS", ""},  {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""},
    };
    for (const char* prefix : {"OMBIX_APP_", "OMBIX_ARVEL_", "OMBIX_CAD_"}) {
      for (const char* name :
           {"RELAY", "ORIGIN", "UPDATE_TRIAL", "HANDED_OFF", "LOCK_EXIT", "RENAMED_FROM"}) {
        e[std::string(prefix) + name] = "";
      }
    }
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  void SetUp() override { std::filesystem::create_directories(tmp_ / "run"); }

  Outcome run(const std::string& program, const Words& args, std::map<std::string, std::string> extra = {},
              std::chrono::milliseconds limit = 15s) {
    Words argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = ombix::testing::Peer::Start(argv, env(std::move(extra)));
    Outcome o;
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return o;
    }
    auto st = (*p)->Wait(limit);
    if (!st) {
      ADD_FAILURE() << "still running after " << limit.count() << " ms: " << (*p)->Stderr();
      return o;
    }
    o.status = *st;
    while (auto line = (*p)->ReadLine(100ms)) o.out += *line + "\n";
    o.err = (*p)->Stderr();
    return o;
  }
  Outcome app(const Words& args, std::map<std::string, std::string> extra = {}) {
    return run(OMBIX_APP_PROGRAM, args, std::move(extra));
  }

  // A stand-in helper whose bridge file is in dir; its port.
  std::unique_ptr<ombix::testing::Peer> stubHelper(const std::string& dir, const std::string& apps,
                                                   int* port) {
    auto p = ombix::testing::Peer::Start({STUB_HELPER, "--dir", dir, "--apps", apps});
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return nullptr;
    }
    auto line = (*p)->ReadJSONLine(10s);
    if (!line) {
      ADD_FAILURE() << "the stub helper did not start: " << (*p)->Stderr();
      return nullptr;
    }
    if (port) *port = (*line)["port"].get<int>();
    return std::move(*p);
  }

  ombix::testing::TempDir tmp_;
};

TEST_F(Home, WordsThatNameNoCommandExitOneWithTheQuotedWord) {
  const std::pair<Words, std::string> cases[] = {
      {{"Status"}, "ombix-app: unknown command \"Status\"\n"},
      {{"--origin"}, "ombix-app: unknown command \"--origin\"\n"},
      {{"--origin=https://a.example", "--origin", "b", "st\"at\tus"},
       "ombix-app: unknown command \"st\\\"at\\tus\"\n"},
  };
  for (const auto& [args, err] : cases) {
    for (const char* program : {OMBIX_APP_PROGRAM, OMBIX_APP_CLI_PROGRAM}) {
      Outcome o = run(program, args);
      EXPECT_EQ(o.status, 1) << args[0];
      EXPECT_EQ(o.err, err);
      EXPECT_EQ(o.out, "");
    }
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
    EXPECT_EQ(o.out, "Not signed in on this computer.\n");
    EXPECT_THAT(o.err, StartsWith("ombix-app: Ombix is not running (start it first): "));
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
}

TEST_F(Home, StatusAsksTheRunningHelper) {
  ASSERT_TRUE(prefs::Update(current(), [](prefs::Prefs& p) {
    p.Email = "ana@example.com";
    p.Origin = "https://studio.example:8443";
  }));
  int port = 0;
  auto helper = stubHelper(current(), "rhino,sketchup", &port);
  ASSERT_TRUE(helper);
  Outcome o = app({"status"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Signed in as ana@example.com on studio.example:8443.\nconnected apps: rhino, sketchup\n");
  EXPECT_EQ(o.err, "");

  auto none = stubHelper(current(), "", &port);
  ASSERT_TRUE(none);
  o = run(OMBIX_APP_CLI_PROGRAM, {"status"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, ::testing::EndsWith("\nconnected apps: \n"));

  // A helper that went away leaves its bridge file behind.
  none.reset();
  o = app({"status"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, StartsWith("ombix-app: dial tcp 127.0.0.1:" + std::to_string(port)));
}

TEST_F(Home, MCPFailsAtOnceWithoutAHelper) {
  Outcome o = app({"mcp"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "") << "nothing but protocol lines on standard output";
  EXPECT_THAT(o.err, StartsWith("ombix-app: Ombix is not running (start it first): "));
}

}  // namespace
}  // namespace ombix::cmd

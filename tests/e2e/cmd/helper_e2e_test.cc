// The helper's start-up and shutdown as processes: the single-copy lock and
// the "show" to the running copy, an older copy still running from a legacy
// folder, the move of the legacy state folder, and a bounded stop on SIGTERM
// with a call still hanging in a CAD add-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "home.h"
#include "prefs/prefs.h"
#include "selfupdate/state.h"

namespace ombix::cmd::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char kOlder[] =
    "ombix-app: An older Ombix app is still running. Quit it from its icon in the notification area, then "
    "open Ombix "
    "again.\n";

TEST_F(Home, ASecondStartShowsTheRunningCopyAndEnds) {
  // Without the agent host, which says that it is not installed.
  auto first = startHelper(current(), {{"OMBIX_APP_KX", "off"}});
  ASSERT_TRUE(first);

  const std::tuple<Words, Env, int> starts[] = {
      {{"run"}, {}, 0},
      {{}, {{"OMBIX_APP_LOCK_EXIT", "3"}}, 3},  // no word at all is "run"
      {{"run"}, {{"OMBIX_APP_LOCK_EXIT", "1"}}, 0},
      {{"--origin", "https://a.example"}, {{"OMBIX_APP_LOCK_EXIT", "3"}}, 3},
  };
  for (const auto& [args, env, status] : starts) {
    Outcome o = app(args, env);
    EXPECT_EQ(o.status, status);
    EXPECT_EQ(o.err, "ombix-app: Ombix is already running; it shows itself now\n");
    EXPECT_EQ(o.out, "");
  }

  // A running copy whose bridge file is gone cannot be asked.
  fs::remove(current() + "/bridge.json");
  Outcome lost = app({"run"});
  EXPECT_EQ(lost.status, 0);
  EXPECT_THAT(lost.err,
              StartsWith("ombix-app: Ombix is already running, but did not answer: Ombix is not running"));

  // Ctrl-C stops it cleanly. On the way it said its status line once and,
  // with no desktop to show them, each of the four notices on standard error.
  EXPECT_EQ(stop(*first, 5s, SIGINT), 0);
  std::string status = "The saved sign-in cannot be read from Credential Manager right now; retrying";
  std::string notice = "ombix-app: Ombix: Ombix is already running: its icon is in the notification area. " + status;
  std::vector<std::string> lines;
  std::istringstream said(first->Stderr());
  for (std::string line; std::getline(said, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), 5u) << first->Stderr();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ombix-app: tray: " + status), 1) << first->Stderr();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), notice), 4) << first->Stderr();
}

TEST_F(Home, AnOlderCopyInALegacyFolderMakesTheNewOneStepBack) {
  Started older = stubHelper(legacy(), "sketchup");
  ASSERT_TRUE(older.peer);
  Outcome o = app({"run"});
  EXPECT_EQ(o.status, 0);
  // The start-up's line; the notice follows it (on standard error, as there
  // is no desktop here).
  EXPECT_THAT(o.err, StartsWith(kOlder));
  EXPECT_FALSE(fs::exists(current())) << "nothing moves while the older copy runs";
  EXPECT_EQ(app({"run"}, {{"OMBIX_APP_LOCK_EXIT", "3"}}).status, 3);

  // A copy handed over by an older process does not look; it runs.
  auto handedOff = startHelper(current(), {{"OMBIX_APP_HANDED_OFF", "1"}});
  ASSERT_TRUE(handedOff);
  EXPECT_EQ(stop(*handedOff), 0) << handedOff->Stderr();
}

TEST_F(Home, AnOlderCopyInTheOldestFolderCountsToo) {
  Started oldestCopy = stubHelper(oldest(), "rhino");
  ASSERT_TRUE(oldestCopy.peer);
  Outcome o = app({"run"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.err, StartsWith(kOlder));
  // The lock was given back: once the older copy is gone this one runs.
  oldestCopy.peer.reset();
  auto helper = startHelper(current());
  ASSERT_TRUE(helper);
  EXPECT_EQ(stop(*helper), 0);
}

TEST_F(Home, AMirroredBridgeFileIsNotAnOlderCopy) {
  // A helper that mirrors its bridge file into the legacy folder writes the
  // same bytes to both; it answers, and still is not an older copy.
  Started mirror = stubHelper(current(), "sketchup");
  ASSERT_TRUE(mirror.peer);
  fs::create_directories(legacy());
  fs::copy_file(current() + "/bridge.json", legacy() + "/bridge.json");
  auto stubBytes = base::ReadFile(current() + "/bridge.json");
  ASSERT_TRUE(stubBytes);

  auto helper = start({"run"});
  ASSERT_TRUE(helper);
  // The new copy runs: it writes a bridge file of its own.
  ASSERT_TRUE(waitForChange(current() + "/bridge.json", *stubBytes, 15s)) << helper->Stderr();
  EXPECT_THAT(helper->Stderr(), ::testing::Not(HasSubstr("older Ombix app")));
  EXPECT_EQ(stop(*helper), 0) << helper->Stderr();
}

TEST_F(Home, TheLegacyFolderMovesAtAStartAndOlderAddInsStillFindTheBridge) {
  ASSERT_TRUE(base::MakePrivateDirs(legacy()));
  ASSERT_TRUE(base::WritePrivate(legacy() + "/kept.txt", "a file of the old folder"));

  // Without the add-on pass, which clears the flag once the add-ins settle.
  auto helper = startHelper(current(), {{"OMBIX_APP_ADDONS", "off"}});
  ASSERT_TRUE(helper);
  EXPECT_TRUE(fs::exists(current() + "/kept.txt"));
  auto p = prefs::Load(current());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->LegacyBridge);
  auto log = base::ReadFile(current() + "/update.log");
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, HasSubstr("] moved the state folder from " + legacy() + "\n"));
  // Older add-ins read the bridge file from the old folder: the same bytes.
  ASSERT_TRUE(waitForFile(legacy() + "/bridge.json", 5s));
  EXPECT_EQ(base::ReadFile(legacy() + "/bridge.json").value_or("x"),
            base::ReadFile(current() + "/bridge.json").value_or("y"));
  EXPECT_FALSE(fs::exists(legacy() + "/kept.txt"));
  EXPECT_EQ(stop(*helper), 0);
}

TEST_F(Home, ADamagedPreferencesFileMovesAsideWithOneLineSaid) {
  // A write cut short: the device id is in the bytes, the file does not read.
  const std::string id = "6f1c2a9e-0b7d-4e58-9a3c-2d4f6b8e1a05";
  const std::string cut = "{\n  \"deviceId\": \"" + id + "\",\n  \"email\": \"ana@ex";
  ASSERT_TRUE(base::MakePrivateDirs(legacy()));
  ASSERT_TRUE(base::WritePrivate(legacy() + "/helper.json", cut));
  // The folder move changes the preferences at the start (the add-on pass,
  // which would change them again, is off).
  auto helper = startHelper(current(), {{"OMBIX_APP_ADDONS", "off"}});
  ASSERT_TRUE(helper);
  EXPECT_EQ(stop(*helper), 0);
  EXPECT_EQ(base::ReadFile(current() + "/helper.json.damaged").value_or(""), cut);
  auto p = prefs::Load(current());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(p->LegacyBridge);
  EXPECT_EQ(p->DeviceID, "");
  const std::string said = "helper.json is damaged: ";
  std::string err = helper->Stderr();
  std::size_t at = err.find("ombix-app: " + said);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(said, at + said.size()), std::string::npos) << "said once: " << err;
  std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_THAT(line, ::testing::EndsWith("; moved it to helper.json.damaged"));
  auto log = base::ReadFile(current() + "/update.log");
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, HasSubstr("] " + line.substr(std::string("ombix-app: ").size()) + "\n"));
}

TEST_F(Home, TheLegacyFolderStaysWhileAnUpdateInItProvesItselfOrItCannotMove) {
  selfupdate::State s;
  s.Status = "started";
  s.From = "0.8.9";
  s.To = "0.9.0";
  ASSERT_TRUE(selfupdate::SaveState(legacy(), s));
  auto held = startHelper(legacy());
  ASSERT_TRUE(held);
  EXPECT_FALSE(fs::exists(current()));
  EXPECT_FALSE(fs::exists(legacy() + "/update.log")) << "a hold by an update says nothing";
  EXPECT_EQ(stop(*held), 0);

  // A file where the current folder must go: the move fails, is reported,
  // and the helper runs in the legacy folder.
  s.Status = "ok";
  ASSERT_TRUE(selfupdate::SaveState(legacy(), s));
  fs::remove(legacy() + "/bridge.json");
  ASSERT_TRUE(base::WritePrivate(current(), "not a folder"));
  auto failed = startHelper(legacy());
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed->Stderr(), HasSubstr("ombix-app: could not move " + legacy() + " to " + current() +
                                          " (tried again at the next start): "));
  EXPECT_EQ(stop(*failed), 0);
}

TEST_F(Home, SIGTERMEndsTheHelperWithinThreeSecondsWithACallHanging) {
  Started r = relay({"--pairing-code", "246810=hang-token"});
  ASSERT_TRUE(r.peer);
  Env relayEnv = {{"OMBIX_APP_RELAY", relayURL(r.port)}};
  Outcome paired = app({"pair", "246810"}, relayEnv);
  ASSERT_EQ(paired.status, 0) << paired.err;

  auto helper = startHelper(current(), relayEnv);
  ASSERT_TRUE(helper);
  Started sketchup = addin("sketchup", {"--rule", R"({"tool":"create_wall","reply":"hang"})"});
  ASSERT_TRUE(sketchup.peer);
  ASSERT_TRUE(addinConnected(sketchup.control));

  ombix::testing::Control relayCtl(r.control);
  base::json::Value request = {{"v", 1},
                               {"id", "w-1"},
                               {"app", "sketchup"},
                               {"tool", "create_wall"},
                               {"args",
                                {{"start", {{"x", 0}, {"y", 0}}},
                                 {"end", {{"x", 5000}, {"y", 0}}},
                                 {"height", 2500},
                                 {"thickness", 200}}}};
  auto sent = relayCtl.Post(
      "/send", {{"app", "sketchup"}, {"request", request}, {"wait", false}, {"timeoutMs", 15000}});
  ASSERT_TRUE(sent) << sent.error().Text();
  ombix::testing::Control addinCtl(sketchup.control);
  auto got = addinCtl.Get("/events?after=0&kind=request&wait=15000");
  ASSERT_TRUE(got);
  ASSERT_FALSE((*got)["events"].empty()) << "the call never reached the add-in";

  auto begin = std::chrono::steady_clock::now();
  auto status = stop(*helper, 6s);
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(status) << "still running: " << helper->Stderr();
  EXPECT_EQ(*status, 0) << helper->Stderr();
  EXPECT_LT(took, 3500ms);

  // The lock went with it: a new start runs.
  fs::remove(current() + "/bridge.json");
  auto next = startHelper(current(), relayEnv);
  ASSERT_TRUE(next);
  EXPECT_EQ(stop(*next), 0);
}

TEST_F(Home, AHelperWhoseAppCannotStartSaysSoAndEndsWithTheErrorWhenStopped) {
  // A folder where the bridge file must go.
  fs::create_directories(current() + "/bridge.json");
  auto helper = start({"run"}, {{"OMBIX_APP_KX", "off"}});
  ASSERT_TRUE(helper);
  auto until = std::chrono::steady_clock::now() + 15s;
  while (helper->Stderr().find("\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(helper->Stderr(), HasSubstr("ombix-app: cannot write bridge.json for the add-ons: "));
  // The update log gets its line just after standard error does.
  const std::string want = "] could not start: cannot write bridge.json for the add-ons: ";
  auto log = base::ReadFile(current() + "/update.log");
  while ((!log || log->find(want) == std::string::npos) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    log = base::ReadFile(current() + "/update.log");
  }
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, HasSubstr(want));
  // The tray shows it, and no later state takes its place.
  while (helper->Stderr().find("ombix-app: tray: Ombix could not start: cannot write bridge.json") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(helper->Stderr(), HasSubstr("ombix-app: tray: Ombix could not start: cannot write bridge.json for the "
                                          "add-ons: "));
  // It stays until it is told to stop, and then reports the failure.
  EXPECT_FALSE(helper->Wait(2500ms));
  std::string said = helper->Stderr();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
  EXPECT_EQ(stop(*helper), 1);
}

TEST_F(Home, AHelperThatCannotTakeTheLockRunsWithoutIt) {
  // A file where the session's lock folder must be.
  ASSERT_TRUE(base::WritePrivate(tmp_ / "not-a-folder", ""));
  Env noLock = {{"XDG_RUNTIME_DIR", tmp_ / "not-a-folder"}};
  auto helper = startHelper(current(), noLock);
  ASSERT_TRUE(helper);
  EXPECT_THAT(helper->Stderr(), StartsWith("ombix-app: could not take the single-copy lock: "));
  EXPECT_EQ(stop(*helper), 0);
}

}  // namespace
}  // namespace ombix::cmd::e2e

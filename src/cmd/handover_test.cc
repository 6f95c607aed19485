/*
 * Exercises the hand-over checks against real files under a temporary root and a fake helper on a
 * local port, with a map in place of the process environment. Steps within a test build on each
 * other: a state or bridge file stays until a later step overwrites it, so their order matters.
 * Several steps change just one condition from a step that gave the opposite answer, which shows
 * what turned it.
 */
#include "cmd/handover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "base/files.h"
#include "platform/environment.h"
#include "mcp/harness_testutil.h"
#include "selfupdate/state.h"

namespace ombix::cmd {
namespace {

// Only the root is created here; the two folders are mere paths, so a test begins with no state,
// bridge file or log in either.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("cmd-handover");
    ASSERT_TRUE(d);
    root_ = *d;
    paths_.Current = root_ + "/Ombix App";
    paths_.Legacy = root_ + "/Ombix Arvel";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // A failed ASSERT leaves only this helper, not the calling test, which is marked as failed but
  // runs on.
  void saveState(const std::string& dir, const std::string& status, const std::string& to) {
    selfupdate::State s;
    s.Status = status;
    s.From = "0.9.20";
    s.To = to;
    ASSERT_TRUE(selfupdate::SaveState(dir, s));
  }
  void writeBridge(const std::string& dir, const std::string& text) {
    ASSERT_TRUE(base::MakePrivateDirs(dir));
    ASSERT_TRUE(base::WritePrivate(dir + "/bridge.json", text));
  }

  std::string root_;
  store::StatePaths paths_;
};

// The returned lookup keeps its own copy of the map, so it stays valid after the temporary
// argument is gone.
Lookup vars(std::map<std::string, std::string> m) {
  return [m](const std::string& n) -> std::optional<std::string> {
    auto it = m.find(n);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST_F(Folders, HandedOverByMarkersOrByAnUpdateOfThisVersion) {
  // No state is saved yet, so the markers alone decide: the trial and hand-off ones must be
  // exactly "1", while the rename marker counts with any text but an empty one.
  const std::pair<std::map<std::string, std::string>, bool> cases[] = {
      {{}, false},
      {{{"OMBIX_CAD_UPDATE_TRIAL", "1"}}, true},
      {{{"OMBIX_APP_UPDATE_TRIAL", "true"}}, false},
      {{{"OMBIX_APP_RENAMED_FROM", "/old/zorbel.exe"}}, true},
      {{{"OMBIX_APP_RENAMED_FROM", ""}}, false},
      {{{"OMBIX_ARVEL_HANDED_OFF", "1"}}, true},
      {{{"OMBIX_APP_HANDED_OFF", "yes"}}, false},
  };
  for (const auto& [env, want] : cases) EXPECT_EQ(handedOverTo("0.9.21", vars(env), paths_), want);

  saveState(paths_.Current, "ok", "0.9.21");
  EXPECT_FALSE(handedOverTo("0.9.21", vars({}), paths_));
  // The current folder still says "ok", so the answer comes from the legacy one.
  saveState(paths_.Legacy, "started", "0.9.21");
  EXPECT_TRUE(handedOverTo("0.9.21", vars({}), paths_));
  // The same "started" record names 0.9.21, so it does not speak for a 0.9.22 copy.
  EXPECT_FALSE(handedOverTo("0.9.22", vars({}), paths_));
  saveState(paths_.Current, "trial", "0.9.22");
  EXPECT_TRUE(handedOverTo("0.9.22", vars({}), paths_));
}

TEST_F(Folders, AnOlderCopyMustAnswerFromABridgeFileOfItsOwn) {
  mcp::testing::FakeHelper older("old-token", mcp::testing::FakeHelper::Standard({"sketchup"}));
  std::string theirs =
      R"({"host":"127.0.0.1","port":)" + std::to_string(older.Port()) + R"(,"token":"old-token"})";

  EXPECT_FALSE(olderHelperRunning(paths_.Current, paths_.Legacy)) << "no bridge file there";
  writeBridge(paths_.Legacy, theirs);
  EXPECT_TRUE(olderHelperRunning(paths_.Current, paths_.Legacy));
  // The normal form ends "/./" as "/", and cleaned drops that, so both paths compare equal.
  EXPECT_FALSE(olderHelperRunning(paths_.Legacy, paths_.Legacy + "/./")) << "the same folder";

  // A running helper that mirrors its bridge file writes the same bytes to both.
  writeBridge(paths_.Current, theirs);
  EXPECT_FALSE(olderHelperRunning(paths_.Current, paths_.Legacy));
  // The request goes to the port in the other folder's file; port 1 here only makes the bytes
  // differ.
  writeBridge(paths_.Current, R"({"host":"127.0.0.1","port":1,"token":"new"})");
  EXPECT_TRUE(olderHelperRunning(paths_.Current, paths_.Legacy));

  // No port, no token, and no JSON at all: the fake still listens, so it is the file that makes
  // the answer false.
  for (const std::string& incomplete :
       {std::string(R"({"host":"127.0.0.1","token":"old-token"})"),
        R"({"host":"127.0.0.1","port":)" + std::to_string(older.Port()) + "}", std::string("not json")}) {
    writeBridge(paths_.Legacy, incomplete);
    EXPECT_FALSE(olderHelperRunning(paths_.Current, paths_.Legacy)) << incomplete;
  }
  // A copy that does not let this one in does not count as answering.
  writeBridge(paths_.Legacy,
              R"({"host":"127.0.0.1","port":)" + std::to_string(older.Port()) + R"(,"token":"wrong"})");
  EXPECT_FALSE(olderHelperRunning(paths_.Current, paths_.Legacy));
  // Nor does one that is gone.
  writeBridge(paths_.Legacy, theirs);
  // The file is the one that gave true above; only the listener is gone.
  older.Stop();
  EXPECT_FALSE(olderHelperRunning(paths_.Current, paths_.Legacy));
}

TEST_F(Folders, AnOlderCopyThatDoesNotAnswerInTwoSecondsIsNotWaitedFor) {
  // The reply would be a valid one, but comes after 2600 ms, past the 2 s limit.
  mcp::testing::FakeHelper mute("t", [](const base::json::Value&) -> std::optional<std::string> {
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    return R"({"apps":[],"ok":true})";
  });
  writeBridge(paths_.Legacy,
              R"({"host":"127.0.0.1","port":)" + std::to_string(mute.Port()) + R"(,"token":"t"})");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(olderHelperRunning(paths_.Current, paths_.Legacy));
  // The bound lies between the 2000 ms limit and the 2600 ms reply, so a call that waited for the
  // reply would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST_F(Folders, TheLegacyFolderIsHeldWhileAnUpdateInItProvesItself) {
  EXPECT_FALSE(holdOldFolder(paths_.Legacy));
  // No heartbeat file exists in this test, so the status alone decides.
  for (const auto& [status, hold] :
       {std::pair{"trial", true}, {"started", true}, {"ok", false}, {"rolled_back", false}}) {
    saveState(paths_.Legacy, status, "0.8.0");  // whatever its versions
    EXPECT_EQ(holdOldFolder(paths_.Legacy), hold) << status;
  }
}

TEST_F(Folders, TheLegacyFolderIsHeldWhileTheAutoCADListenerRunsFromIt) {
  const std::string ipc = paths_.Legacy + "/autocad-ipc";
  ASSERT_TRUE(base::MakePrivateDirs(ipc));
  // No update state is saved here, so the hold can only come from this freshly written heartbeat.
  ASSERT_TRUE(base::WritePrivate(ipc + "/alive.txt", "45000.5\nR24.3\ntakeoff classify\n0.9.0\n"));
  EXPECT_TRUE(holdOldFolder(paths_.Legacy));
  auto log = base::ReadFile(paths_.Legacy + "/update.log");
  ASSERT_TRUE(log);
  // Matching starts at the pid, which leaves whatever the log line puts before it unchecked.
  EXPECT_THAT(*log, ::testing::HasSubstr(" pid " + std::to_string(platform::ProcessID()) +
                                         "] the AutoCAD listener runs from this folder; it moves at a start "
                                         "without it\n"));

  // A heartbeat left by an AutoCAD that ended long ago holds nothing.
  std::filesystem::last_write_time(ipc + "/alive.txt",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10));
  EXPECT_FALSE(holdOldFolder(paths_.Legacy));
  // Comparing the whole log with the earlier copy shows that a folder not held gets no line.
  EXPECT_EQ(base::ReadFile(paths_.Legacy + "/update.log").value_or(""), *log) << "no second line";
}

}  // namespace
}  // namespace ombix::cmd

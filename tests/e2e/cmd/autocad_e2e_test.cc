// AutoCAD through the running helper: a relay call crosses the helper, its
// AutoCAD bridge, the IPC folder and the stand-in listener; the bridge leaves
// the hub when the listener stops and steps aside for an AutoCAD add-in that
// joins directly; a listener running from the legacy folder keeps that
// folder where it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "home.h"

namespace ombix::cmd::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using ::testing::HasSubstr;

json::Value level(const std::string& id) {
  return {{"v", 1}, {"id", id}, {"app", "autocad"}, {"tool", "create_level"}, {"args", {{"name", "Ground"}, {"elevation", 0}}}};
}

TEST_F(Home, ARelayCallReachesAutoCADThroughTheBridgeAndTheListener) {
  Started r = relay({"--pairing-code", "424242=acad-token"});
  ASSERT_TRUE(r.peer);
  Env relayEnv = {{"OMBIX_APP_RELAY", relayURL(r.port)}};
  ASSERT_EQ(app({"pair", "424242"}, relayEnv).status, 0);
  auto helper = startHelper(current(), relayEnv);
  ASSERT_TRUE(helper);

  Started acad = listener(current() + "/autocad-ipc");
  ASSERT_TRUE(acad.peer);
  ASSERT_TRUE(waitForApps("connected apps: autocad\n")) << helper->Stderr();

  ombix::testing::Control relayCtl(r.control);
  auto answer = relayCtl.Post("/send", {{"app", "autocad"}, {"request", level("a-1")}, {"timeoutMs", 15000}});
  ASSERT_TRUE(answer) << answer.error().Text();
  const json::Value& response = (*answer)["response"];
  EXPECT_EQ(response["ok"], true) << response.dump();
  EXPECT_EQ(response["summary"]["entityCount"], 1) << "the listener's count";
  ombix::testing::Control acadCtl(acad.control);
  auto taken = acadCtl.Get("/requests");
  ASSERT_TRUE(taken);
  ASSERT_EQ((*taken)["requests"].size(), 1u);
  EXPECT_EQ((*taken)["requests"][0]["id"], "a-1");

  // The listener stops: the bridge leaves the hub, and calls find no AutoCAD.
  ASSERT_TRUE(acadCtl.Post("/stop", json::Value::object()));
  ASSERT_TRUE(waitForApps("connected apps: \n", 5s));
  auto gone = relayCtl.Post("/send", {{"app", "autocad"}, {"request", level("a-2")}, {"timeoutMs", 15000}});
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ((*gone)["response"]["error"]["code"], "app_unavailable") << gone->dump();
  EXPECT_THAT(helper->Stderr(), HasSubstr("ombix-app: autocad bridge: the listener stopped\n"));

  // An AutoCAD add-in that joins directly holds the slot; the bridge stays
  // aside although the listener runs again.
  Started direct = addin("autocad");
  ASSERT_TRUE(direct.peer);
  ASSERT_TRUE(addinConnected(direct.control));
  ASSERT_TRUE(acadCtl.Post("/start", json::Value::object()));
  std::this_thread::sleep_for(2500ms);  // a few periods of the bridge's loop
  auto viaAddin = relayCtl.Post("/send", {{"app", "autocad"}, {"request", level("a-3")}, {"timeoutMs", 15000}});
  ASSERT_TRUE(viaAddin) << viaAddin.error().Text();
  EXPECT_EQ((*viaAddin)["response"]["ok"], true) << viaAddin->dump();
  ombix::testing::Control addinCtl(direct.control);
  auto st = addinCtl.Get("/state");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["state"], "connected");
  EXPECT_EQ((*st)["connections"], 1) << "the add-in was never replaced by the bridge";
  EXPECT_EQ((*st)["requests"], 1);
  EXPECT_EQ((*acadCtl.Get("/requests"))["requests"].size(), 1u) << "nothing more reached the listener";
  EXPECT_EQ(stop(*helper), 0) << helper->Stderr();
}

TEST_F(Home, AListenerRunningFromTheLegacyFolderKeepsItInPlace) {
  const std::string ipc = legacy() + "/autocad-ipc";
  Started acad = listener(ipc);
  ASSERT_TRUE(acad.peer);
  auto held = startHelper(legacy());
  ASSERT_TRUE(held);
  EXPECT_FALSE(fs::exists(current()));
  auto log = base::ReadFile(legacy() + "/update.log");
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, HasSubstr("] the AutoCAD listener runs from this folder; it moves at a start without it\n"));
  // The helper runs in the legacy folder, and so does its bridge.
  EXPECT_TRUE(waitForApps("connected apps: autocad\n")) << held->Stderr();
  EXPECT_EQ(stop(*held), 0);

  // Once AutoCAD is gone its heartbeat goes stale and the folder moves.
  acad.peer.reset();
  ASSERT_TRUE(base::WritePrivate(ipc + "/alive.txt", "45000.5\nR24.3\ntakeoff classify\n0.9.0\n"));
  fs::last_write_time(ipc + "/alive.txt", fs::file_time_type::clock::now() - std::chrono::seconds(30));
  fs::remove(legacy() + "/bridge.json");
  auto moved = startHelper(current());
  ASSERT_TRUE(moved);
  EXPECT_TRUE(fs::exists(current() + "/autocad-ipc"));
  EXPECT_EQ(stop(*moved), 0);
}

}  // namespace
}  // namespace ombix::cmd::e2e

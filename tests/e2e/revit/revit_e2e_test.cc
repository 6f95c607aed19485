// The Revit add-in under Mono, as Revit would run it: the test host loads the
// shipped OmbixArvel.Revit.dll beside the stand-in Revit API, and the add-in
// joins the real helper, which the test relay calls. A scripted hub of the
// test's own sends what the helper never forwards (broken requests, an
// over-long line, an older helper's refusal of the hello).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/lineconn.h"
#include "revit_fixture.h"

namespace ombix::cmd::e2e {
namespace {

using ::testing::HasSubstr;

TEST_F(RevitAddin, JoinsTheHelperAndRunsRelayCallsOnTheMainThreadInOneTransactionEach) {
  ASSERT_NO_FATAL_FAILURE(startPaired());
  Started host = revit();
  ASSERT_TRUE(host.peer);
  ASSERT_TRUE(waitForApps("connected apps: revit\n"));

  // The ribbon holds the three commands, each naming its class in the dll.
  Json ribbon = state(host.control)["ribbon"];
  ASSERT_EQ(ribbon.size(), 1u);
  std::vector<std::string> names;
  for (const auto& b : ribbon[0]["buttons"]) {
    names.push_back(b["name"]);
    EXPECT_EQ(b["className"], b["name"]);
    EXPECT_EQ(b["assembly"], REVIT_DLL);
  }
  EXPECT_THAT(names, ::testing::ElementsAre("OmbixArvel.Connect", "OmbixArvel.Status", "OmbixArvel.Quantities"));
  EXPECT_EQ(click(host.control, "OmbixArvel.Status"), "Ombix: Revit is connected to Ombix.");

  Json level = call("l-1", "create_level", {{"name", "Ground"}, {"elevation", 3048}});
  ASSERT_EQ(level["ok"], true) << level.dump();
  std::string levelId = level["result"]["id"];
  EXPECT_EQ(level["result"]["elevation"], 3048);
  EXPECT_EQ(level["summary"]["entityCount"], 1);

  Json wall = call("w-1", "create_wall",
                   {{"levelId", levelId}, {"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 6096}, {"y", 0}}}, {"height", 3048},
                    {"thickness", 110}});
  ASSERT_EQ(wall["ok"], true) << wall.dump();
  EXPECT_EQ(wall["result"]["length"], 6096);
  EXPECT_EQ(wall["summary"]["entityCount"], 2);
  EXPECT_EQ(wall["summary"]["bounds"]["max"]["x"], 6096);
  EXPECT_EQ(wall["summary"]["bounds"]["max"]["z"], 6096);

  // Each ran in a transaction of its own, through raised external events,
  // in Revit's feet: 3048 mm is 10 ft, 6096 mm 20 ft.
  Json s = state(host.control);
  ASSERT_EQ(s["transactions"].size(), 2u) << s.dump();
  EXPECT_EQ(s["transactions"][0]["name"], "Ombix: create_level");
  EXPECT_EQ(s["transactions"][1]["name"], "Ombix: create_wall");
  for (const auto& t : s["transactions"]) EXPECT_EQ(t["status"], "committed");
  EXPECT_GE(s["raised"].get<int>(), 2);
  std::map<std::string, Json> byMember;
  for (const auto& c : s["calls"]) byMember[c["member"]] = c;
  EXPECT_EQ(byMember["Level.Create"]["args"], "10");
  EXPECT_EQ(byMember["Level.Create"]["transaction"], 1);
  EXPECT_EQ(byMember["Element.Name"]["args"], "Ground");
  EXPECT_THAT(byMember["Wall.Create"]["args"].get<std::string>(), HasSubstr("(0,0,10) (20,0,10) type "));
  EXPECT_THAT(byMember["Wall.Create"]["args"].get<std::string>(), HasSubstr(" height 10 offset 0"));
  EXPECT_EQ(byMember["Wall.Create"]["transaction"], 2);

  // An API call that throws: the answer is internal, the transaction was
  // rolled back and the model is as it was.
  ASSERT_TRUE(ombix::testing::Control(host.control).Post("/fail", {{"member", "Wall.Create"}}));
  Json failed = call("w-2", "create_wall",
                     {{"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 0}, {"y", 3000}}}, {"height", 2500}, {"thickness", 200}});
  ASSERT_EQ(failed["ok"], false) << failed.dump();
  EXPECT_EQ(failed["error"]["code"], "internal");
  EXPECT_THAT(failed["error"]["message"].get<std::string>(), HasSubstr("Wall.Create failed"));
  s = state(host.control);
  ASSERT_EQ(s["transactions"].size(), 3u);
  EXPECT_EQ(s["transactions"][2]["name"], "Ombix: create_wall");
  EXPECT_EQ(s["transactions"][2]["status"], "rolled back");
  Json walls = call("e-1", "list_entities", {{"kind", "wall"}});
  ASSERT_EQ(walls["ok"], true) << walls.dump();
  EXPECT_EQ(walls["result"]["total"], 1);
  EXPECT_EQ(walls["result"]["entities"][0]["id"], wall["result"]["id"]);

  // The other tools of the nine, and undo of what came through here.
  Json opening = call("o-1", "add_opening",
                      {{"wallId", wall["result"]["id"]}, {"type", "window"}, {"width", 900}, {"height", 1200}, {"offset", 1000}});
  EXPECT_EQ(opening["ok"], true) << opening.dump();
  Json room = call("r-1", "create_room",
                   {{"name", "Hall"}, {"boundary", {{{"x", 0}, {"y", 0}}, {{"x", 6096}, {"y", 0}}, {{"x", 6096}, {"y", 3048}}, {{"x", 0}, {"y", 3048}}}}});
  ASSERT_EQ(room["ok"], true) << room.dump();
  EXPECT_DOUBLE_EQ(room["result"]["area"].get<double>(), 6096.0 * 3048.0);
  Json dim = call("d-1", "add_dimension", {{"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 6096}, {"y", 0}}}, {"offset", -500}});
  EXPECT_EQ(dim["ok"], true) << dim.dump();
  EXPECT_EQ(dim["result"]["value"], 6096);
  Json summary = call("g-1", "get_geometry_summary", Json::object());
  ASSERT_EQ(summary["ok"], true) << summary.dump();
  EXPECT_EQ(summary["result"]["counts"], Json({{"dimension", 1}, {"level", 1}, {"opening", 1}, {"room", 1}, {"wall", 1}}));
  Json exported = call("x-1", "export", {{"format", "ifc"}, {"filename", "hall"}});
  ASSERT_EQ(exported["ok"], true) << exported.dump();
  EXPECT_EQ(exported["result"]["path"], tmp_ / "home/Documents/Ombix App/exports/hall.ifc");
  EXPECT_GT(exported["result"]["bytes"].get<int>(), 0);
  Json again = call("x-2", "export", {{"format", "ifc"}, {"filename", "hall"}});
  EXPECT_EQ(again["error"]["code"], "confirmation_required") << again.dump();
  Json dwg = call("x-3", "export", {{"format", "dwg"}});
  ASSERT_EQ(dwg["ok"], true) << dwg.dump();
  EXPECT_EQ(dwg["result"]["path"], tmp_ / "home/Documents/Ombix App/exports/model.dwg");
  // IFC export needs an open transaction, which it leaves as it found it.
  s = state(host.control);
  EXPECT_EQ(s["transactions"].back()["name"], "Ombix: export");
  EXPECT_EQ(s["transactions"].back()["status"], "rolled back");
  Json twin = call("l-2", "create_level", {{"name", "Ground"}, {"elevation", 0}});
  EXPECT_EQ(twin["error"]["code"], "conflict") << twin.dump();

  Json undoRequest = {{"v", 1}, {"id", "u-1"}, {"app", "revit"}, {"tool", "undo"}, {"args", {{"steps", 3}}}, {"confirmed", true}};
  auto undone = ombix::testing::Control(relay_.control).Post("/send", {{"app", "revit"}, {"request", undoRequest}, {"timeoutMs", 20000}});
  ASSERT_TRUE(undone);
  EXPECT_EQ((*undone)["response"]["result"]["undone"], 3) << undone->dump();
  Json left = call("e-2", "list_entities", Json::object());
  ASSERT_EQ(left["ok"], true);
  EXPECT_EQ(left["result"]["total"], 2) << left.dump();  // the level and the wall

}

TEST_F(RevitAddin, FindsARestartedHelperAndReadsTheBridgeFileAgainAfterUnauthorized) {
  ASSERT_NO_FATAL_FAILURE(startPaired());
  Started host = revit();
  ASSERT_TRUE(host.peer);
  ASSERT_TRUE(waitForApps("connected apps: revit\n"));
  auto first = base::ReadFile(current() + "/bridge.json");
  ASSERT_TRUE(first);
  int oldPort = base::json::Parse(*first).value()["port"];

  // The helper restarts on another port (the old one is held) with a new token.
  ASSERT_EQ(stop(*helper_), 0);
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(oldPort));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  fs::remove(current() + "/bridge.json");
  helper_ = startHelper(current(), relayEnv_);
  ASSERT_TRUE(helper_);
  auto second = base::ReadFile(current() + "/bridge.json");
  Json file = base::json::Parse(*second).value();
  EXPECT_NE(file["port"], oldPort);
  EXPECT_NE(file["token"], base::json::Parse(*first).value()["token"]);
  ASSERT_TRUE(waitForApps("connected apps: revit\n"));
  ::close(held);

  // A bridge file with a stale token: the hub says unauthorized, and the
  // add-in joins once the file is right again. The add-in must meet the
  // stale file first, so it waits, replaced by another Revit, until the
  // user's Connect: it cannot read the restarted helper's own file before
  // the stale one is in its place.
  {
    Started other = revit();
    ASSERT_TRUE(other.peer);
    ASSERT_TRUE(statusSays(host.control, "Another Revit took over"));
  }
  ASSERT_EQ(stop(*helper_), 0);
  fs::remove(current() + "/bridge.json");
  helper_ = startHelper(current(), relayEnv_);
  ASSERT_TRUE(helper_);
  auto good = base::ReadFile(current() + "/bridge.json");
  Json stale = base::json::Parse(*good).value();
  stale["token"] = std::string(64, '0');
  ASSERT_TRUE(base::WritePrivate(current() + "/bridge.json", stale.dump()));
  click(host.control, "OmbixArvel.Connect");
  ASSERT_TRUE(statusSays(host.control, "refused the connection"));
  ASSERT_TRUE(base::WritePrivate(current() + "/bridge.json", *good));
  ASSERT_TRUE(waitForApps("connected apps: revit\n"));
  EXPECT_TRUE(statusSays(host.control, "Revit is connected to Ombix."));
}

TEST_F(RevitAddin, AReplacedAddinStopsUntilTheUserChoosesConnect) {
  ASSERT_NO_FATAL_FAILURE(startPaired());
  Started one = revit();
  ASSERT_TRUE(one.peer);
  ASSERT_TRUE(statusSays(one.control, "Revit is connected to Ombix."));
  Started two = revit();
  ASSERT_TRUE(two.peer);
  ASSERT_TRUE(statusSays(one.control, "Another Revit took over"));
  ASSERT_TRUE(statusSays(two.control, "Revit is connected to Ombix."));
  // Longer than its 3 s between attempts: the first stays away.
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(statusSays(one.control, "Another Revit took over", 1s));
  EXPECT_TRUE(statusSays(two.control, "Revit is connected to Ombix.", 1s));

  click(one.control, "OmbixArvel.Connect");
  EXPECT_TRUE(statusSays(one.control, "Revit is connected to Ombix."));
  EXPECT_TRUE(statusSays(two.control, "Another Revit took over"));
}

TEST_F(RevitAddin, AnswersEveryLineOfAHubAndEndsAtAnOverlongLine) {
  ScriptedHub hub;
  Started host = revitAt(hub);
  ASSERT_TRUE(host.peer);
  auto c = hub.accept();
  ASSERT_TRUE(c);
  Json auth = base::json::Parse(readLine(*c)).value();
  EXPECT_EQ(auth.size(), 2u) << auth.dump();  // no role: the hub takes it as a bridge
  EXPECT_EQ(auth["type"], "auth");
  EXPECT_EQ(auth["token"], "t0ken");
  ASSERT_TRUE(c->Write("{\"type\":\"ok\"}\n", 10s));
  Json hello = base::json::Parse(readLine(*c)).value();
  EXPECT_EQ(hello["app"], "revit");
  EXPECT_EQ(hello["bridgeVersion"], "0.7.0");
  EXPECT_EQ(hello["appVersion"], "2024");
  EXPECT_EQ(hello["platform"], "windows");
  ASSERT_EQ(hello["capabilities"].size(), 29u);
  // Every tool of the protocol runs.
  for (const auto& [tool, cap] : hello["capabilities"].items()) EXPECT_EQ(cap, Json({{"supported", true}})) << tool;

  struct Case {
    std::string line, id, code, message;
  };
  for (const Case& k : std::vector<Case>{
           {"not json", "unknown", "invalid_request", "message is not valid JSON"},
           {R"({"v":1,"id":"a b","app":"revit","tool":"list_entities","args":{}} {})", "unknown", "invalid_request",
            "message has trailing data"},
           {R"({"v":1,"id":"has space","app":"revit","tool":"create_level","args":{"name":"L"}})", "unknown", "invalid_args",
            "args.elevation: is required"},
           {R"({"v":1,"id":"l-1","app":"revit","tool":"create_level","args":{"name":"L","elevation":"high"}})", "l-1",
            "invalid_args", "args.elevation: must be number"},
           {R"({"v":1,"id":"w-1","app":"revit","tool":"create_wall","args":{"start":{"x":0,"y":0}}})", "w-1", "invalid_args",
            "args.end: is required"},
           {R"({"v":2,"id":"v-1","app":"revit","tool":"undo","args":{}})", "v-1", "unsupported_version",
            "protocol version is not supported"},
           {R"({"v":1,"id":"t-1","app":"revit","tool":"render_scenes","args":{"scenes":["Nowhere"]}})", "t-1", "not_found",
            "no view named Nowhere"},
           {R"({"v":1,"id":"x-1","app":"revit","tool":"export","args":{"format":"skp"}})", "x-1", "invalid_args",
            "args.format: Revit exports dwg and ifc"},
       }) {
    Json r = exchangeLine(*c, k.line);
    EXPECT_EQ(r["v"], 1) << k.line;
    EXPECT_EQ(r["ok"], false) << k.line;
    EXPECT_EQ(r["id"], k.id) << k.line;
    EXPECT_EQ(r["error"]["code"], k.code) << k.line;
    EXPECT_EQ(r["error"]["message"], k.message) << k.line;
  }
  // A batch is answered item by item, in order.
  Json batch = exchangeLine(*c, R"([{"v":1,"id":"b-1","app":"revit","tool":"list_entities","args":{}},)"
                            R"({"v":1,"id":"b-2","app":"revit","tool":"get_geometry_summary","args":{}}])");
  ASSERT_TRUE(batch.is_array()) << batch.dump();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]["id"], "b-1");
  EXPECT_EQ(batch[0]["result"]["entities"], Json::array());
  EXPECT_EQ(batch[1]["id"], "b-2");
  EXPECT_EQ(batch[1]["result"]["entityCount"], 0);

  // A line of 2 MiB and one byte ends the connection; the add-in comes back.
  ASSERT_TRUE(c->Write(std::string(2097153, ' ') + "\n", 10s));
  auto end = c->ReadLine(base::SteadyClock::now() + 10s);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::ErrEndOfInput)) << end.error().Text();

  // An older helper that does not know the newer tools refuses the hello:
  // the next hello, at once, leaves those 17 out.
  auto c2 = hub.accept();
  ASSERT_TRUE(c2);
  readLine(*c2);
  ASSERT_TRUE(c2->Write("{\"type\":\"ok\"}\n", 10s));
  EXPECT_EQ(base::json::Parse(readLine(*c2)).value()["capabilities"].size(), 29u);
  ASSERT_TRUE(c2->Write(
      R"({"code":"invalid_request","message":"malformed hello: capabilities.takeoff: is not allowed","type":"error"})"
      "\n",
      10s));
  auto c3 = hub.accept(2s);
  ASSERT_TRUE(c3);
  readLine(*c3);
  ASSERT_TRUE(c3->Write("{\"type\":\"ok\"}\n", 10s));
  Json older = base::json::Parse(readLine(*c3)).value();
  EXPECT_EQ(older["capabilities"].size(), 12u);
  EXPECT_FALSE(older["capabilities"].contains("takeoff"));
  EXPECT_TRUE(older["capabilities"].contains("create_roof"));
  // That served one round: the next starts with the full hello again.
  c3.reset();
  auto c4 = hub.accept();
  ASSERT_TRUE(c4);
  readLine(*c4);
  ASSERT_TRUE(c4->Write("{\"type\":\"ok\"}\n", 10s));
  EXPECT_EQ(base::json::Parse(readLine(*c4)).value()["capabilities"].size(), 29u);
}

}  // namespace
}  // namespace ombix::cmd::e2e

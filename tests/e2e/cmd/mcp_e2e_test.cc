// A coding assistant through the real helper: the official MCP SDK's client
// starts "ombix-app.exe mcp", which reaches the running helper through its
// door, and the helper carries the calls to the stand-in CAD add-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "home.h"

namespace ombix::cmd::e2e {
namespace {

namespace json = base::json;
using ::testing::IsEmpty;

class MCP : public Home {
 protected:
  // Runs the SDK's client with these calls and gives its report.
  json::Value client(const json::Value& calls) {
    Env e =
        env({{"NODE_PATH", ombix::testing::PeersDir() + "/node_modules"}, {"MCP_CALLS", json::Write(calls)}});
    auto peer = Peer::Start({ombix::testing::NodeBinary(), MCP_CLIENT, OMBIX_APP_PROGRAM, "mcp"}, e);
    if (!peer) {
      ADD_FAILURE() << peer.error().Text();
      return json::Value();
    }
    auto line = (*peer)->ReadJSONLine(60s);
    EXPECT_EQ((*peer)->Wait(10s), 0) << (*peer)->Stderr();
    if (!line) {
      ADD_FAILURE() << "no report from the client: " << (*peer)->Stderr();
      return json::Value();
    }
    return *line;
  }
  static json::Value call(std::string name, json::Value arguments) {
    return {{"name", std::move(name)}, {"arguments", std::move(arguments)}};
  }
  static std::string text(const json::Value& result) {
    EXPECT_EQ(result["content"].size(), 1u) << result.dump();
    return result["content"][0]["text"].get<std::string>();
  }
  // The answer text of a call, read as JSON.
  static json::Value answer(const json::Value& result) {
    auto v = json::Parse(text(result));
    EXPECT_TRUE(v) << text(result);
    return v ? *v : json::Value();
  }
};

TEST_F(MCP, TheAssistantDrawsThroughTheHelperAndIsAskedBeforeAnUndo) {
  auto helper = startHelper(current());
  ASSERT_TRUE(helper);
  Started sketchup = addin("sketchup");
  ASSERT_TRUE(sketchup.peer);
  ASSERT_TRUE(addinConnected(sketchup.control));
  ASSERT_TRUE(waitForApps("connected apps: sketchup\n"));

  json::Value level = {{"name", "Ground"}, {"elevation", 0}};
  json::Value report = client(json::Value::array(
      {call("cad_create_level", level), call("cad_undo", {{"steps", 1}}),
       call("cad_create_level", {{"app", "rhino"}, {"name", "Roof"}, {"elevation", 6000}})}));
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["serverInfo"]["name"], "ombix-app");
  EXPECT_EQ(report["serverInfo"]["version"], "0.9.21");
  ASSERT_EQ(report["tools"].size(), 28u);
  for (const json::Value& t : report["tools"]) {
    EXPECT_EQ(json::Write(t["inputSchema"]["properties"]["app"]["enum"]), R"(["sketchup"])") << t["name"];
  }
  EXPECT_THAT(report["schemaErrors"], IsEmpty());
  EXPECT_THAT(report["transportErrors"], IsEmpty());
  ASSERT_EQ(report["calls"].size(), 3u);

  // The add-in's answer comes back as the text of the result.
  const json::Value& drawn = report["calls"][0];
  EXPECT_EQ(drawn["isError"], false) << drawn.dump();
  json::Value a = answer(drawn);
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["tool"], "create_level");
  EXPECT_TRUE(std::string_view(a["id"].get<std::string>()).starts_with("h-"));
  ombix::testing::Control addinCtl(sketchup.control);
  auto got = addinCtl.Get("/requests?tool=create_level");
  ASSERT_TRUE(got);
  ASSERT_EQ((*got)["requests"].size(), 1u);
  EXPECT_EQ(json::Write((*got)["requests"][0]["args"]), json::Write(level));

  // An undo needs the person's yes; the dialog cannot be shown here, which
  // counts as no, so nothing reaches the add-in.
  const json::Value& undo = report["calls"][1];
  EXPECT_EQ(undo["isError"], true);
  EXPECT_EQ(answer(undo)["error"]["code"], "confirmation_required");
  auto undone = addinCtl.Get("/requests?tool=undo");
  ASSERT_TRUE(undone);
  EXPECT_THAT((*undone)["requests"], IsEmpty());

  // An app that is not connected.
  EXPECT_EQ(report["calls"][2]["isError"], true);
  EXPECT_EQ(answer(report["calls"][2])["error"]["code"], "app_unavailable");

  // The add-in goes: nothing is connected, and the assistant hears so.
  ASSERT_TRUE(addinCtl.Post("/disconnect", json::Value::object()));
  ASSERT_TRUE(waitForApps("connected apps: \n"));
  report = client(json::Value::array({call("cad_create_level", level)}));
  ASSERT_TRUE(report.is_object());
  ASSERT_EQ(report["tools"].size(), 28u);
  EXPECT_TRUE(std::string_view(report["tools"][0]["description"].get<std::string>()).ends_with(" No CAD app is connected right now."));
  EXPECT_EQ(report["calls"][0]["isError"], true);
  EXPECT_EQ(text(report["calls"][0]), "name the app to use: 0 CAD apps are connected");
  EXPECT_EQ(report["serverStderr"], "");

  EXPECT_EQ(stop(*helper), 0) << helper->Stderr();
}

}  // namespace
}  // namespace ombix::cmd::e2e

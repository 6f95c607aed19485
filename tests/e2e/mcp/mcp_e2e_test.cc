// The MCP server under the official MCP SDK's client (Client with
// StdioClientTransport from tests/peers): initialise, list the tools, call
// them, and the errors an assistant sees when no app or no helper is there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "protocol/protocol.h"
#include "support.h"

namespace ombix::mcp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace json = base::json;

// Runs the SDK's client against the server program with serverArgs, making
// calls, and gives what the client saw.
json::Value runClient(const std::string& serverArg, const json::Value& calls) {
  // The calls travel as JSON in MCP_CALLS, while the server program and its one argument go on the
  // client's command line. NODE_PATH lets the client script find its modules in the peers
  // directory.
  auto peer = ombix::testing::Peer::Start(
      {ombix::testing::NodeBinary(), MCP_E2E_CLIENT, MCP_E2E_SERVER, serverArg},
      {{"NODE_PATH", ombix::testing::PeersDir() + "/node_modules"}, {"MCP_CALLS", json::Write(calls)}});
  if (!peer) {
    ADD_FAILURE() << peer.error().Text();
    return json::Value();
  }
  // The report is read before the exit is awaited. A nonzero exit status is recorded as a failure
  // but does not stop the function, so a report that did arrive is still handed back. Without one,
  // the caller gets a default value, which its is_object assertion turns into an early stop.
  auto line = (*peer)->ReadJSONLine(20s);
  auto status = (*peer)->Wait(10s);
  EXPECT_EQ(status, 0) << (*peer)->Stderr();
  if (!line) {
    ADD_FAILURE() << "no report from the client: " << (*peer)->Stderr();
    return json::Value();
  }
  return *line;
}

json::Value call(std::string name, json::Value arguments) {
  return {{"name", std::move(name)}, {"arguments", std::move(arguments)}};
}

// Insists on exactly one content block of type text, so an answer split over several blocks fails
// here instead of being read in part.
std::string textOf(const json::Value& result) {
  EXPECT_EQ(result["content"].size(), 1u) << result.dump();
  EXPECT_EQ(result["content"][0]["type"], "text");
  return result["content"][0]["text"].get<std::string>();
}

// Checks the listed tools against protocol::ToolNames, in that order. An empty suffix means that
// no description may mention missing apps.
void expectTools(const json::Value& report, const json::Value& wantEnum, const std::string& suffix) {
  const json::Value& tools = report["tools"];
  // The count comes first because the loop indexes tools by position. A mismatch leaves only this
  // helper; the calling test goes on.
  ASSERT_EQ(tools.size(), 28u);
  std::size_t i = 0;
  for (auto name : protocol::ToolNames) {
    if (protocol::IsNotForAgents(name)) continue;
    // The index moves only for names meant for agents, so a skipped name leaves no gap in the
    // expected list.
    const json::Value& t = tools[i++];
    EXPECT_EQ(t["name"], "cad_" + std::string(name));
    EXPECT_EQ(t["inputSchema"]["type"], "object") << name;
    // Compared as written JSON, so the order of the apps counts too.
    EXPECT_EQ(json::Write(t["inputSchema"]["properties"]["app"]["enum"]), json::Write(wantEnum)) << name;
    std::string description = t["description"].get<std::string>();
    EXPECT_FALSE(description.empty());
    // Every string ends with an empty suffix, so that case needs a check of its own.
    if (suffix.empty()) {
      EXPECT_THAT(description, ::testing::Not(HasSubstr("No CAD app is connected")));
    } else {
      EXPECT_TRUE(description.ends_with(suffix)) << description;
    }
  }
  EXPECT_THAT(report["schemaErrors"], IsEmpty());
  EXPECT_THAT(report["transportErrors"], IsEmpty()) << "something other than protocol lines on the output";
}

TEST(MCPWithSDKClient, ListsAndCallsTools) {
  json::Value level = {{"name", "Ground"}, {"elevation", 0}};
  // The first call names no app and still succeeds, since rhino is the only one connected.
  json::Value report = runClient("--apps=rhino", json::Value::array({call("cad_create_level", level),
                                                                     call("cad_render_scenes", json::Value::object())}));
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["serverInfo"]["name"], "ombix-app");
  EXPECT_EQ(report["serverInfo"]["version"], "0.9.21");
  EXPECT_THAT(report["instructions"].get<std::string>(), HasSubstr("Units are millimetres, Z is up."));
  EXPECT_EQ(report["capabilities"]["tools"]["listChanged"], false);
  expectTools(report, json::Value::array({"rhino"}), "");

  ASSERT_EQ(report["calls"].size(), 2u);
  const json::Value& done = report["calls"][0];
  EXPECT_EQ(done["isError"], false);
  auto answer = json::Parse(textOf(done));
  ASSERT_TRUE(answer) << textOf(done);
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ((*answer)["tool"], "create_level");
  EXPECT_EQ(json::Write((*answer)["result"]["echo"]), json::Write(level));  // the app went to the helper, not into args

  // An unknown tool comes back as a tool result marked as an error, and the server writes nothing
  // to standard error for it.
  EXPECT_EQ(report["calls"][1]["isError"], true);
  EXPECT_EQ(textOf(report["calls"][1]), "unknown tool cad_render_scenes");
  EXPECT_EQ(report["serverStderr"], "");
}

TEST(MCPWithSDKClient, NoAppConnected) {
  json::Value report = runClient(
      "--apps=", json::Value::array({call("cad_create_wall", {{"height", 2500}}),
                                     call("cad_create_wall", {{"app", "sketchup"}, {"height", 2500}})}));
  ASSERT_TRUE(report.is_object());
  // With no app connected the enum offers all four names, so a call can still name one.
  expectTools(report, json::Value::array({"sketchup", "rhino", "autocad", "revit"}),
              " No CAD app is connected right now.");
  ASSERT_EQ(report["calls"].size(), 2u);
  EXPECT_EQ(report["calls"][0]["isError"], true);
  // This refusal is plain text, whereas the named call below returns a JSON answer.
  EXPECT_EQ(textOf(report["calls"][0]), "name the app to use: 0 CAD apps are connected");
  // Named anyway: the helper's failure answer comes back as it is.
  EXPECT_EQ(report["calls"][1]["isError"], true);
  auto failure = json::Parse(textOf(report["calls"][1]));
  ASSERT_TRUE(failure);
  EXPECT_EQ((*failure)["ok"], false);
  EXPECT_EQ((*failure)["error"]["code"], "app_unavailable");
}

TEST(MCPWithSDKClient, HelperNotRunning) {
  json::Value report = runClient("--down", json::Value::array({call("cad_undo", {{"steps", 1}}),
                                                               call("cad_undo", {{"app", "rhino"}, {"steps", 1}})}));
  ASSERT_TRUE(report.is_object());
  // Same four names as with no app connected, but without the suffix: an unreachable helper is not
  // reported as zero apps.
  expectTools(report, json::Value::array({"sketchup", "rhino", "autocad", "revit"}), "");
  ASSERT_EQ(report["calls"].size(), 2u);
  EXPECT_EQ(report["calls"][0]["isError"], true);
  // Only the start is compared, as the port and the system's error text follow.
  EXPECT_THAT(textOf(report["calls"][0]), ::testing::StartsWith("Ombix is not running: dial tcp 127.0.0.1:"));
  EXPECT_EQ(report["calls"][1]["isError"], true);
  // Kept whole because the same text must reappear on standard error. The exact match there also
  // shows that the first call, which named no app, logged nothing.
  std::string failed = textOf(report["calls"][1]);
  EXPECT_THAT(failed, ::testing::StartsWith("dial tcp 127.0.0.1:"));
  // Diagnostics go to standard error, never among the protocol lines.
  EXPECT_EQ(report["serverStderr"], "call failed: " + failed + "\n");
}

}  // namespace
}  // namespace ombix::mcp

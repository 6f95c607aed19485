// The App between its real peers: the test relay sends the platform's calls
// over the WebSocket, the stand-in CAD add-in joins the hub through the
// bridge file and answers them, and the door client speaks for a coding
// assistant. The hub, the link and the journal are the program's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "app/app_testutil.h"
#include "base/files.h"
#include "libsite.h"
#include "materials/materials.h"
#include "mcp/door.h"
#include "models/library_testutil.h"
#include "models/models.h"
#include "protocol/message.h"
#include "support.h"

namespace ombix::app {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using ombix::testing::Control;
using ombix::testing::Peer;

const std::string kToken = "relay-token-for-the-app-e2e";

json::Value wall(const std::string& id, const std::string& app = "sketchup") {
  return json::Value{{"v", 1},
                     {"id", id},
                     {"app", app},
                     {"tool", "create_wall"},
                     {"args",
                      {{"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 3000}, {"y", 0}}}, {"height", 2700},
                       {"thickness", 150}}}};
}

struct Started {
  std::unique_ptr<Peer> peer;
  std::unique_ptr<Control> control;
  json::Value first;
};

Started startPeer(const std::string& script, std::vector<std::string> args) {
  Started s;
  auto peer = Peer::Node(script, std::move(args));
  EXPECT_TRUE(peer.has_value()) << (peer.has_value() ? "" : peer.error().Text());
  if (!peer.has_value()) return s;
  s.peer = std::move(peer).value();
  auto first = s.peer->ReadJSONLine();
  EXPECT_TRUE(first && first->contains("control")) << s.peer->Stderr();
  if (!first) return s;
  s.first = *first;
  s.control = std::make_unique<Control>((*first)["control"].get<int>());
  return s;
}

// Waits for the next event of kind after *seen in a peer's event log that
// satisfies want; moves *seen past the events read.
bool waitEvent(Control& c, int* seen, const std::string& kind, const std::function<bool(const json::Value&)>& want,
               std::chrono::seconds limit = 15s) {
  const auto until = base::SteadyClock::now() + limit;
  while (base::SteadyClock::now() < until) {
    auto r = c.Get("/events?after=" + std::to_string(*seen) + "&kind=" + kind + "&wait=2000");
    if (!r.has_value()) return false;
    for (const auto& e : (*r)["events"]) {
      *seen = e["seq"].get<int>();
      if (want(e)) return true;
    }
  }
  return false;
}

class AppE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    relay = startPeer("relay/relay.mjs", {"--token", kToken, "--exit-with-parent"});
    ASSERT_TRUE(relay.control);
    const int wsPort = relay.first["listening"].get<int>();

    auto secrets = std::make_shared<testing::MemorySecrets>();
    ASSERT_TRUE(secrets->Set(store::kPairingToken, kToken).has_value());
    Options o;
    o.RelayURL = "ws://127.0.0.1:" + std::to_string(wsPort) + "/cad-relay/ws";
    o.Version = "0.9.21";
    o.Platform = "windows";
    o.StateDir = state / "Ombix App";
    o.ExportDir = state / "exports";
    o.Secrets = secrets;
    o.Asker = asker;
    o.Port = -1;  // never free: the hub takes any free port, as when 47821 is taken
    o.KXState = [] { return std::string("running"); };
    extend(o);
    auto a = New(std::move(o));
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    app = a.value();
    runner = std::jthread([this] { (void)app->Run(ctx); });
    ASSERT_TRUE(app->Ready().WaitFor(10s));

    addin = startPeer("addin/addin.mjs",
                      {"--app", "sketchup", "--bridge-file", state / "Ombix App/bridge.json", "--schema",
                       ombix::testing::SourceDir() + "/src/protocol/protocol.schema.json", "--no-reconnect",
                       "--exit-with-parent"});
    ASSERT_TRUE(addin.control);
    // Ready when the relay has heard of the add-in.
    int seen = 0;
    ASSERT_TRUE(waitEvent(*relay.control, &seen, "apps", [](const json::Value& e) {
      for (const auto& a : e["apps"])
        if (a["app"] == "sketchup") return true;
      return false;
    })) << "the relay never saw sketchup announced";
  }

  void TearDown() override {
    ctx->Cancel();
    runner = {};
  }

  // What a fixture of its own adds to the App's options.
  virtual void extend(Options&) {}

  json::Value send(const std::string& app, const json::Value& request, int timeoutMs = 20000) {
    auto r = relay.control->Post("/send", {{"app", app}, {"request", request}, {"timeoutMs", timeoutMs}},
                                 std::chrono::seconds(timeoutMs / 1000 + 10));
    EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().Text());
    return r.has_value() ? (*r)["response"] : json::Value();
  }

  json::Value requests(const std::string& query = "") {
    auto r = addin.control->Get("/requests" + query);
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? (*r)["requests"] : json::Value::array();
  }

  mcp::TCPDoor door() { return mcp::TCPDoor(mcp::Target{"127.0.0.1", app->Port(), app->Token()}); }

  ombix::testing::TempDir state;
  std::shared_ptr<testing::TestAsker> asker = std::make_shared<testing::TestAsker>(true);
  Started relay, addin;
  base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<App> app;
  std::jthread runner;
};

TEST_F(AppE2E, ARelayCallReachesTheAddinAndItsAnswerReturns) {
  auto response = send("sketchup", wall("w-1"));
  EXPECT_EQ(response["ok"], true) << response.dump();
  EXPECT_EQ(response["id"], "w-1");
  EXPECT_EQ(response["tool"], "create_wall");
  auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::Write(got[0]["request"]), json::Write(wall("w-1"))) << "as the relay sent it";
  auto lines = testing::AuditLines(state / "Ombix App");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["source"], "platform");
  EXPECT_EQ(lines[0]["ok"], true);
  EXPECT_EQ(app->Status().State, "online");
}

TEST_F(AppE2E, CallsTheHelperRefusesNeverReachTheAddin) {
  auto absent = send("rhino", wall("r-1", "rhino"));
  EXPECT_EQ(absent["error"]["code"], "app_unavailable");
  EXPECT_EQ(absent["error"]["message"], "rhino is not connected to the helper");

  auto mismatch = send("sketchup", wall("w-2", "rhino"));
  EXPECT_EQ(mismatch["error"]["code"], "invalid_request");
  EXPECT_EQ(mismatch["error"]["message"], "the request names a different app than the call");
  EXPECT_EQ(mismatch["id"], "w-2");

  auto batch = send("sketchup", json::Value::array({wall("b-1"), wall("b-2", "rhino")}));
  ASSERT_TRUE(batch.is_array()) << batch.dump();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]["id"], "b-1");
  EXPECT_EQ(batch[1]["id"], "b-2");
  for (const auto& f : batch) {
    EXPECT_EQ(f["error"]["message"], "a request in the batch is invalid; none were run");
    EXPECT_EQ(f["error"]["details"]["outcomeUnknown"], false);
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(AppE2E, ABatchRunsAsOneLine) {
  auto batch = send("sketchup", json::Value::array({wall("c-1"), wall("c-2")}));
  ASSERT_TRUE(batch.is_array()) << batch.dump();
  EXPECT_EQ(batch[0]["ok"], true);
  EXPECT_EQ(batch[1]["ok"], true);
  auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["batch"], got[1]["batch"]) << "one line";
}

// A relay call is read once on its way in (the relay's message that carries
// it) and once on its way back (the add-in's answer line): the link, the
// journal, the validator, the App and the hub share those two readings, and
// nothing else in the helper reads the call or its answer again.
TEST_F(AppE2E, ACallIsReadOnceOnTheWayInAndOnceOnTheWayBack) {
  struct Case {
    std::string name;
    json::Value request;
  };
  const std::vector<Case> cases = {
      {"one call", wall("p-1")},
      {"a batch", json::Value::array({wall("p-2"), wall("p-3")})},
      {"a read-only call", json::Value{{"v", 1}, {"id", "p-4"}, {"app", "sketchup"}, {"tool", "list_entities"},
                                        {"args", json::Value::object()}}},
  };
  for (const auto& c : cases) {
    const auto before = protocol::ReadingsSoFar();
    const auto parses = json::Parses();
    auto response = send("sketchup", c.request);
    const auto after = protocol::ReadingsSoFar();
    // The test's own client reads the relay's reply to its request: one more.
    const auto helperParses = json::Parses() - parses - 1;
    EXPECT_FALSE(response.is_null()) << c.name;
    for (const auto& a : response.is_array() ? response : json::Value::array({response}))
      EXPECT_EQ(a["ok"], true) << c.name << ": " << response.dump();
    EXPECT_EQ(after.In - before.In, 1u) << c.name;
    EXPECT_EQ(after.Out - before.Out, 1u) << c.name;
    EXPECT_EQ(helperParses, 2u) << c.name << ": every reading of JSON in the helper during the call";
  }
}

TEST_F(AppE2E, WhileQuiescedCallsAreRefusedAndQuestionsStillAnswered) {
  ASSERT_TRUE(app->Quiesce(0s));
  auto one = send("sketchup", wall("q-1"));
  EXPECT_EQ(one["error"]["code"], "app_unavailable");
  EXPECT_EQ(one["error"]["message"], kRestartingMessage);
  EXPECT_EQ(one["error"]["details"]["outcomeUnknown"], false);
  auto batch = send("sketchup", json::Value::array({wall("q-2"), wall("q-3")}));
  ASSERT_TRUE(batch.is_array());
  EXPECT_EQ(batch[1]["id"], "q-3");
  EXPECT_EQ(batch[1]["error"]["code"], "app_unavailable");

  auto d = door();
  auto call = d.Call(ctx, "sketchup", "get_geometry_summary", json::Value::object());
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error().Text(), kRestartingMessage);
  auto apps = d.Apps(ctx);
  ASSERT_TRUE(apps.has_value()) << apps.error().Text();
  EXPECT_THAT(apps->Apps, ::testing::ElementsAre("sketchup"));
  auto kx = d.KXStatus(ctx);
  ASSERT_TRUE(kx.has_value()) << kx.error().Text();
  EXPECT_EQ(kx->Link, "online");
  EXPECT_EQ(kx->Host, "running");
  EXPECT_TRUE(d.Show(ctx).has_value());
  EXPECT_TRUE(requests().empty());

  app->Reopen();
  EXPECT_EQ(send("sketchup", wall("q-4"))["ok"], true);
}

TEST_F(AppE2E, ACodingAssistantsUndoIsAllowedByTheUserAndSentOnceConfirmed) {
  auto d = door();
  auto answer = d.Call(ctx, "sketchup", "undo", json::Value{{"steps", 2}});
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  auto response = json::Parse(*answer).value();
  EXPECT_EQ(response["ok"], true) << *answer;
  EXPECT_THAT(asker->Questions(), ::testing::ElementsAre(std::pair<std::string, std::string>(
                                      "Ombix", "Your coding assistant wants to undo 2 step(s) in sketchup. Allow it?")));
  auto got = requests("?tool=undo");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["confirmed"], true);
  EXPECT_THAT(got[0]["id"].get<std::string>(), ::testing::MatchesRegex("h-[0-9]+-2"));
  EXPECT_EQ(response["id"], got[0]["id"]);
  auto lines = testing::AuditLines(state / "Ombix App");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["source"], "harness");
  EXPECT_EQ(lines[0]["tool"], "undo");
}

TEST_F(AppE2E, ACodingAssistantsUndoDeclinedRunsNothing) {
  asker->Answer(false);
  auto answer = door().Call(ctx, "sketchup", "undo", json::Value::object());
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  auto response = json::Parse(*answer).value();
  EXPECT_EQ(response["error"]["code"], "confirmation_required");
  EXPECT_EQ(asker->Questions().size(), 1u);
  EXPECT_TRUE(requests().empty());
}

// The model and material libraries through the App: the real caches against
// the library site's nginx, the stand-in add-ins reading what they wrote.
class AppWithLibraries : public AppE2E {
 protected:
  void SetUp() override {
    // One model file that comes slowly, to hold the model library busy.
    auto s = ombix::testing::LibrarySite::Start(R"(
    location = /models/1.0.0/big_1.dae { limit_rate_after 65536; limit_rate 4096; }
)");
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    lib = std::move(*s);
    const std::string dir = state / "Ombix App";
    // The fetcher is wrapped before the App starts: the App's own synchronisation
    // reads it from its threads, so it is never swapped while they run.
    auto inner = lib->Fetcher();
    modelLib = models::New(lib->Site().URL("/models/"), dir + "/models", lib->KeyText(),
                           [this, inner](const base::ContextPtr& c, const std::string& url) {
                             if (url.ends_with("/big_1.dae")) bigFetched.Fire();
                             return inner(c, url);
                           });
    materialLib = materials::New(lib->Site().URL("/materials/"), dir + "/materials", lib->KeyText(), lib->Fetcher());
    ASSERT_TRUE(modelLib && materialLib);
    json::Value m = {{"format", 1}, {"version", "1.0.0"}, {"models", json::Value::object()}};
    for (const auto& [id, body] : {std::pair<std::string, std::string>{"sofa_3", "a sofa mesh"},
                                   {"big_1", std::string(4 << 20, 'b')}}) {
      const std::string path = "1.0.0/" + id + ".dae";
      ASSERT_TRUE(lib->Site().Put("models/" + path, body).has_value());
      m["models"][id] = {{"piece", "sofa"},
                         {"size_m", {2, 1, 1}},
                         {"files", {{"dae", {{"path", path}, {"sha256", models::testing::SHA256Hex(body)},
                                             {"bytes", body.size()}}}}}};
    }
    ASSERT_TRUE(lib->PutSigned("models/models.json", json::Write(m)).has_value());
    // No material manifest yet: the first synchronisation fails.
    AppE2E::SetUp();
  }
  void extend(Options& o) override {
    o.Models = modelLib;
    o.Materials = materialLib;
  }

  // place_component for app drawing library model id.
  static json::Value component(const std::string& id, const std::string& app, const std::string& model) {
    auto r = json::Parse(R"({"v":1,"tool":"place_component","args":{"category":"furniture","piece":"sofa",)"
                         R"("definition":"S","size":{"x":2000,"y":900,"z":800},"position":{"x":0,"y":0},"base":0,)"
                         R"("rotation":0,"parts":[{"shape":"box","min":{"x":0,"y":0,"z":0},)"
                         R"("max":{"x":2000,"y":900,"z":800},"material":"white"}],"materials":[{"id":"white"}]}})")
                 .value();
    r["id"] = id;
    r["app"] = app;
    r["args"]["model"] = {{"id", model}};
    return r;
  }
  bool audited(const std::string& code, const std::string& app = "") {
    for (int i = 0; i < 200; ++i) {
      for (const auto& l : testing::AuditLines(state / "Ombix App")) {
        if (l["code"] == code && (app.empty() || l["app"] == app)) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::unique_ptr<ombix::testing::LibrarySite> lib;
  base::Signal bigFetched;  // the slow model's download has begun
  std::shared_ptr<models::Cache> modelLib;
  std::shared_ptr<materials::Cache> materialLib;
};

TEST_F(AppWithLibraries, ALibraryModelIsIndexedBeforeTheAddinGetsTheCall) {
  auto bridge = json::Parse(base::ReadFile(state / "Ombix App/bridge.json").value()).value();
  EXPECT_EQ(bridge["models"], modelLib->IndexPath());
  EXPECT_EQ(bridge["materials"], materialLib->IndexPath());
  EXPECT_TRUE(audited("materials_unavailable")) << "the failed synchronisation is audited";

  // The add-in holds the call: the index must already name the model.
  ASSERT_TRUE(addin.control->Post("/script", {{"rules", {{{"tool", "place_component"}, {"reply", "hang"}}}}}));
  json::Value response;
  std::jthread call([&] { response = send("sketchup", component("p-1", "sketchup", "sofa_3")); });
  int seen = 0;
  ASSERT_TRUE(waitEvent(*addin.control, &seen, "held", [](const json::Value&) { return true; }));
  auto index = models::ParseIndex(base::ReadFile(modelLib->IndexPath()).value_or(""));
  ASSERT_TRUE(index);
  ASSERT_TRUE(index->Models.contains("sofa_3"));
  EXPECT_EQ(base::ReadFile(index->Models.at("sofa_3").Files.at("sketchup")).value(), "a sofa mesh");
  ASSERT_TRUE(addin.control->Post("/release", json::Value::object()));
  call.join();
  EXPECT_EQ(response["ok"], true) << response.dump();

  // Revit has no model format: audited, and the call still goes.
  auto revit = startPeer("addin/addin.mjs", {"--app", "revit", "--bridge-file", state / "Ombix App/bridge.json",
                                             "--schema", ombix::testing::SourceDir() + "/src/protocol/protocol.schema.json",
                                             "--no-reconnect", "--exit-with-parent"});
  ASSERT_TRUE(revit.control);
  int relaySeen = 0;
  ASSERT_TRUE(waitEvent(*relay.control, &relaySeen, "apps", [](const json::Value& e) {
    for (const auto& a : e["apps"])
      if (a["app"] == "revit") return true;
    return false;
  }));
  EXPECT_EQ(send("revit", component("r-1", "revit", "sofa_3"))["ok"], true);
  EXPECT_TRUE(audited("model_unavailable", "revit"));
  auto got = revit.control->Get("/requests?tool=place_component");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["requests"].size(), 1u);
}

TEST_F(AppWithLibraries, ACallBehindASlowDownloadGivesUpWithinItsTimeOutAndStillRuns) {
  // Another preparation holds the library for far longer than a call's 20 s.
  auto hold = base::Context::WithCancel(base::Context::Background());
  std::jthread holder([&] { (void)modelLib->Path(hold, "big_1", "sketchup", ""); });
  ASSERT_TRUE(bigFetched.WaitFor(10s));

  const auto start = base::SteadyClock::now();
  auto response = send("sketchup", component("p-2", "sketchup", "sofa_3"), 60000);
  const auto took = base::SteadyClock::now() - start;
  EXPECT_EQ(response["ok"], true) << response.dump();
  EXPECT_LT(took, kPrefetchTimeout + 5s);
  EXPECT_TRUE(audited("model_unavailable", "sketchup"));
  EXPECT_EQ(requests("?tool=place_component").size(), 1u);
  hold->Cancel();
}

}  // namespace
}  // namespace ombix::app

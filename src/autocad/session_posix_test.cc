// The bridge against the helper's real hub in this process, with the
// stand-in listener (tests/peers/listener) in AutoCAD's place. The stand-in
// is a Node.js program, which runs on Linux: on Windows (under Wine) these
// tests are not built.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "autocad/bridge.h"
#include "base/files.h"
#include "hub/addin_testutil.h"
#include "hub/hub.h"
#include "support.h"

namespace ombix::autocad {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ombix::testing::Control;
using ombix::testing::Peer;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

protocol::Validator validator() {
  static const protocol::Validator v = protocol::New().value();
  return v;
}

// Opens a raw connection to the hub in the form that the bridge's Dial expects. The token travels
// beside the socket, since the bridge sends it itself in its auth line.
base::Result<app::HubConnection> dial(int port, const std::string& token) {
  base::net::Socket fd = hub::testing::DialFD(port);
  if (fd == base::net::kNoSocket) return base::Error("cannot reach the hub");
  return app::HubConnection{fd, token};
}

// Values compared as the program writes them: members in byte order.
#define EXPECT_JSON(a, b) EXPECT_EQ(json::Write(a), json::Write(json::Value(b)))

// Text that does not parse marks the test failed but does not stop it; the null value returned
// lets the test run on.
json::Value parse(const std::string& s) {
  auto v = json::Parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.has_value() ? std::move(v).value() : json::Value();
}

// Makes poll reachable for the fixture, which sets 100 ms so that the bridge notices changes
// quickly.
class Probe : public Bridge {
 public:
  using Bridge::poll;
};

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("autocad-session");
    ASSERT_TRUE(d);
    dir_ = *d;
    hub_ = hub::New(validator(), kToken);
    // Port 0 lets the system pick a free port, so tests can run side by side.
    auto port = hub_->Listen(0);
    ASSERT_TRUE(port);
    port_ = *port;

    b_ = std::make_shared<Probe>();
    b_->IPCDir = dir_ + "/autocad-ipc";
    b_->ExportDir = dir_ + "/exports";
    b_->Platform = "windows";
    b_->Version = "0.9.21";
    b_->Timeout = 3s;
    b_->poll = 100ms;
    // port_ and token_ are read at each dial, so a test can change the token before it starts the
    // bridge. The count shows whether the bridge tried to connect at all.
    b_->Dial = [this]() -> base::Result<app::HubConnection> {
      ++dials_;
      return dial(port_, token_);
    };
    // The bridge's own entry in the hub is also named autocad, so while connected the answer is
    // no. Just after a lost connection the state still reads connected; Run therefore sets waiting
    // first and external one turn later.
    b_->Other = [this] {
      if (b_->State() == kStateConnected) return false;
      for (const auto& a : hub_->Apps())
        if (a.App == "autocad") return true;
      return false;
    };
    // The bridge logs from its Run thread and from the watcher, while the test reads, so the list
    // needs its lock.
    b_->Log = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(logMu_);
      logs_.push_back(line);
    };
  }

  void TearDown() override {
    // The bridge goes first: its callbacks use the hub and this fixture, so its thread must have
    // ended before either is taken down.
    stopBridge();
    listener_.reset();
    hub_->Close();
    fs::remove_all(dir_);
  }

  // The stand-in listener on the bridge's folder.
  void startListener(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--ipc",     b_->IPCDir,
                                     "--turn-ms", "50",
                                     "--schema",  ombix::testing::SourceDir() + "/src/protocol/protocol.schema.json",
                                     "--exit-with-parent"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = Peer::Node("listener/listener.mjs", args);
    ASSERT_TRUE(p) << p.error().Text();
    listener_ = std::move(*p);
    // The first line of output names the control port; it also shows that the process is up.
    auto line = listener_->ReadJSONLine(20s);
    ASSERT_TRUE(line) << listener_->Stderr();
    control_ = std::make_unique<Control>((*line)["control"].get<int>());
    // Without this wait a call sent straight after could find no heartbeat and fail as
    // app_unavailable.
    ASSERT_TRUE(waitFor([&] { return b_->Alive(); }, 10s)) << "no heartbeat";
  }

  void startBridge() {
    ctx_ = base::Context::WithCancel(base::Context::Background());
    run_ = std::jthread([b = b_, ctx = ctx_] { b->Run(ctx); });
  }
  void stopBridge() {
    // Does nothing if the bridge was not started: ctx_ is then null and run_ is not joinable.
    if (ctx_) ctx_->Cancel();
    if (run_.joinable()) run_.join();
  }

  // Looks at the condition before the clock, so one that already holds succeeds even with no time
  // left. Sleeps 10 ms between looks.
  static bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Says that some autocad add-in is in the hub, not which one; these tests ask it while the
  // bridge is the only candidate.
  bool joined() {
    return waitFor([&] {
      for (const auto& a : hub_->Apps())
        if (a.App == "autocad") return true;
      return false;
    });
  }
  bool logged(const std::string& line, std::chrono::milliseconds limit = 5s) {
    return waitFor(
        [&] {
          std::lock_guard<std::mutex> l(logMu_);
          return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
        },
        limit);
  }
  std::string logText() {
    std::lock_guard<std::mutex> l(logMu_);
    std::string out;
    for (const auto& s : logs_) out += s + "\n";
    return out;
  }

  void script(const json::Value& rules) { ASSERT_TRUE(control_->Post("/script", {{"rules", rules}})); }
  json::Value taken() {
    auto r = control_->Get("/requests");
    EXPECT_TRUE(r);
    return r ? (*r)["requests"] : json::Value::array();
  }

  // Parses the text with the same validator as the hub's, then blocks until the hub has the
  // answer. Malformed requests have to go to b_->Handle instead.
  std::string call(const std::string& text) {
    auto r = validator().ParseRequest(text);
    EXPECT_TRUE(r.has_value()) << text;
    if (!r.has_value()) return "";
    return hub_->Call(base::Context::Background(), *r);
  }
  // The id and name are pasted in without escaping, so they must hold no quotes or backslashes.
  static std::string layer(const std::string& id, const std::string& name = "A-WALL") {
    return R"({"v":1,"id":")" + id + R"(","app":"autocad","tool":"create_layer","args":{"name":")" + name + R"("}})";
  }
  static std::string level(const std::string& id) {
    return R"({"v":1,"id":")" + id + R"(","app":"autocad","tool":"create_level","args":{"name":"Ground","elevation":0}})";
  }

  std::string dir_;
  std::unique_ptr<hub::Hub> hub_;
  int port_ = 0;
  std::string token_ = kToken;
  std::shared_ptr<Probe> b_;
  std::atomic<int> dials_{0};
  std::mutex logMu_;
  std::vector<std::string> logs_;
  std::unique_ptr<Peer> listener_;
  std::unique_ptr<Control> control_;
  base::ContextPtr ctx_;
  std::jthread run_;
};

TEST_F(Session, ACallCrossesTheHubTheFolderAndTheListener) {
  startListener();
  startBridge();
  ASSERT_TRUE(joined()) << logText();
  EXPECT_EQ(b_->State(), "connected");
  EXPECT_TRUE(logged("autocad bridge: connected (the listener is running)"));

  auto apps = hub_->Apps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].AppVersion, "AutoCAD R24.3 (LMS Tech)");
  const json::Value& caps = apps[0].Capabilities;
  // 24 fixed entries plus the five that depend on the listener's tools make 29.
  EXPECT_EQ(caps.size(), 29u);
  EXPECT_JSON(caps["undo"], json::Value({{"supported", true}, {"note", "undoes only operations made since this bridge connected"}}));
  EXPECT_JSON(caps["create_roof"],
            json::Value({{"supported", false},
                         {"note", "the AutoLISP listener draws plans only; the DXF fallback draws the roof as 3D faces"}}));
  EXPECT_JSON(caps["create_footing"], json::Value({{"supported", true}}));
  EXPECT_EQ(caps["render_scenes"]["supported"], false);

  json::Value first = parse(call(level("l-1")));
  EXPECT_EQ(first["ok"], true) << first.dump();
  EXPECT_JSON(first["summary"], json::Value({{"entityCount", 1}}));

  // Texts leave as ASCII escapes; "&" stays as it is.
  json::Value second = parse(call(layer("l-2", "caf\xc3\xa9 \xf0\x9f\x98\x80 &")));
  EXPECT_EQ(second["ok"], true) << second.dump();
  json::Value reqs = taken();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string text = reqs[1]["text"];
  // U+00E9 fits one escape. U+1F600 needs a pair: less 0x10000 it is 0xF600, whose upper ten bits
  // 0x3D give d83d and lower ten bits 0x200 give de00.
  EXPECT_THAT(text, HasSubstr(R"("name": "caf\u00e9 \ud83d\ude00 &")"));
  EXPECT_THAT(text, HasSubstr("\"exportDir\": \"" + b_->ExportDir + "\""));
  EXPECT_EQ(reqs[1]["args"]["name"], "caf\xc3\xa9 \xf0\x9f\x98\x80 &");
}

TEST_F(Session, TheBridgeJoinsOnlyWhileTheListenerRunsAndLeavesWhenItStops) {
  startBridge();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(dials_.load(), 0) << "dialled without a heartbeat";
  EXPECT_EQ(b_->State(), "waiting");

  startListener();
  ASSERT_TRUE(joined()) << logText();
  ASSERT_TRUE(control_->Post("/stop", json::Value::object()));
  EXPECT_TRUE(logged("autocad bridge: the listener stopped")) << logText();
  EXPECT_TRUE(waitFor([&] { return hub_->Apps().empty(); }, 2s));
  EXPECT_TRUE(waitFor([&] { return b_->State() == "waiting"; }, 2s));
  // The bridge has left, so this answer comes from the hub itself.
  json::Value after = parse(call(level("l-3")));
  EXPECT_EQ(after["error"]["code"], "app_unavailable");
}

TEST_F(Session, AnotherAutoCADAddinTakesTheSlotAndTheBridgeStepsAside) {
  startListener();
  startBridge();
  ASSERT_TRUE(joined());
  hub::testing::AddinOptions opts;
  opts.app = "autocad";
  // The second add-in joins under the same name; the hub then sends the bridge an error line with
  // replaced, which serve reports as a refused hello even though the bridge had already joined.
  auto direct = hub::testing::Addin::Start(port_, kToken, opts);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(waitFor([&] { return b_->State() == "external"; }, 3s)) << logText();
  EXPECT_THAT(logText(), HasSubstr("autocad bridge: the hub refused the hello: {"));
  EXPECT_THAT(logText(), HasSubstr("\"replaced\""));
  const int before = dials_.load();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(dials_.load(), before) << "dialled while another add-in holds the slot";
  EXPECT_EQ(b_->State(), "external");
}

TEST_F(Session, ARefusedAuthIsLogged) {
  // The same length as the real token, so the hub refuses its value and not its length.
  token_ = std::string(64, 'f');
  startListener();
  startBridge();
  EXPECT_TRUE(logged("autocad bridge: the hub refused the bridge (unauthorized)")) << logText();
  EXPECT_EQ(b_->State(), "waiting");
}

TEST_F(Session, ALongCallIsAnsweredAndTheBatchGoesOn) {
  // The listener writes no heartbeat while it works; 7 s is past the
  // heartbeat's 5 s.
  b_->Timeout = 20s;
  // The 20 s cover both calls, as one deadline serves a batch: about 13 s remain for slow-2 after
  // the 7 s.
  startListener({"--rule", R"({"id":"slow-1","delay":7000})"});
  startBridge();
  ASSERT_TRUE(joined());
  std::vector<protocol::Request> batch;
  for (const auto& text : {std::string(R"({"v":1,"id":"slow-1","app":"autocad","tool":"list_entities","args":{}})"),
                           std::string(R"({"v":1,"id":"slow-2","app":"autocad","tool":"get_geometry_summary","args":{}})")}) {
    batch.push_back(*validator().ParseRequest(text));
  }
  json::Value answers = parse(hub_->CallBatch(base::Context::Background(), batch));
  ASSERT_TRUE(answers.is_array()) << answers.dump();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["ok"], true) << answers.dump();
  EXPECT_EQ(answers[1]["ok"], true) << answers.dump();
  EXPECT_EQ(b_->State(), "connected");
  EXPECT_THAT(logText(), ::testing::Not(HasSubstr("the listener stopped")));
}

TEST_F(Session, AListenerThatDiesDuringACallIsFoundByTheDeadline) {
  b_->Timeout = 2s;
  startListener({"--rule", R"({"id":"gone-1","reply":"hang"})"});
  startBridge();
  ASSERT_TRUE(joined());
  // Paused after the join and while the last heartbeat is still fresh, so the call passes the
  // heartbeat check and reaches the listener.
  ASSERT_TRUE(control_->Post("/heartbeat", {{"paused", true}}));
  json::Value a = parse(call(level("gone-1")));
  EXPECT_EQ(a["error"]["code"], "timeout") << a.dump();
  EXPECT_THAT(a["error"]["message"].get<std::string>(), HasSubstr("took the call but did not answer within 2 seconds"));
  // The listener took the request and may have carried it out, so the bridge cannot say that
  // nothing happened.
  EXPECT_EQ(a["error"]["details"]["outcomeUnknown"], true);
  // With no heartbeat and no answer the watcher now lets go.
  EXPECT_TRUE(logged("autocad bridge: the listener stopped", 8s)) << logText();
}

TEST_F(Session, CallsFailBeforeTheFolderWhenTheyCannotRun) {
  startListener();
  struct Case {
    std::string line, code, message;
    json::Value details;
  } cases[] = {
      {R"({"v":1,"id":"x-1","app":"autocad","tool":"export","args":{"format":"pdf"}})", "invalid_args",
       "AutoCAD exports dwg and dxf here, not pdf", nullptr},
      {R"({"v":1,"id":"x-2","app":"autocad","tool":"undo","args":{}})", "geometry_failed",
       "only 0 operation(s) can be undone", {{"available", 0}}},
      {R"({"v":1,"id":"","tool":"undo"})", "invalid_request", "message is not a request", nullptr},
      {R"({"v":1,"id":7,"tool":"undo"})", "invalid_request", "message is not a request", nullptr},
      {"[]", "invalid_request", "batch must contain 1 to 16 requests", nullptr},
      {"[" + std::string(16 * 2, ' ') + "]", "invalid_request", "batch must contain 1 to 16 requests", nullptr},
  };
  // One more than the limit of 16. It replaces the line of the sixth case, which is just a
  // placeholder.
  std::string seventeen = "[";
  for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + layer("b-" + std::to_string(i));
  seventeen += "]";
  cases[5].line = seventeen;
  for (const auto& c : cases) {
    // Goes straight to Handle, with no Run thread and no earlier call: the undo budget is
    // therefore still 0.
    json::Value a = parse(b_->Handle(c.line));
    EXPECT_EQ(a["error"]["code"], c.code) << c.line;
    EXPECT_EQ(a["error"]["message"], c.message) << c.line;
    if (!c.details.is_null()) {
      EXPECT_JSON(a["error"]["details"], c.details) << c.line;
    }
    if (c.code == "invalid_request") {
      EXPECT_EQ(a["id"], "unknown");
    }
  }
  EXPECT_TRUE(taken().empty()) << "nothing reached the listener";
  EXPECT_FALSE(fs::exists(b_->ExportDir)) << "an export refused by format writes nothing";
}

TEST_F(Session, TheListenersAnswersBecomeRepliesAndSummaries) {
  // The rules, in order: a result that is an array, an ok that is not a boolean, a proper failure,
  // and a success with a count and bounds. The two raw rules give the whole answer as text, so
  // they carry no summary.
  startListener({"--rule", R"({"tool":"add_text","reply":"raw","text":"{\"ok\":true,\"result\":[1]}"})", "--rule",
                 R"({"tool":"draw_circle","reply":"raw","text":"{\"ok\":\"yes\"}"})", "--rule",
                 R"({"tool":"add_hatch","reply":"fail","error":{"code":"not_found","message":"no boundary"}})", "--rule",
                 R"({"tool":"create_wall","summary":{"entityCount":4,"bounds":{"min":{"x":0,"y":0,"z":0},"max":{"x":1,"y":1,"z":1}}}})"});
  json::Value text = parse(b_->Handle(R"({"v":1,"id":"a-1","tool":"add_text","args":{}})"));
  EXPECT_EQ(text["result"], json::Value::object());
  EXPECT_JSON(text["summary"], json::Value({{"entityCount", 0}}));
  json::Value circle = parse(b_->Handle(R"({"v":1,"id":"a-2","tool":"draw_circle","args":{}})"));
  // "yes" is not true, and the answer has no error to quote, so both the code and the message are
  // the bridge's defaults.
  EXPECT_EQ(circle["error"]["code"], "internal");
  EXPECT_EQ(circle["error"]["message"], "the listener reported an error");
  json::Value hatch = parse(b_->Handle(R"({"v":1,"id":"a-3","tool":"add_hatch","args":{}})"));
  EXPECT_EQ(hatch["error"]["code"], "not_found");
  EXPECT_EQ(hatch["tool"], "add_hatch");
  json::Value wall = parse(b_->Handle(R"({"v":1,"id":"a-4","tool":"create_wall"})"));
  EXPECT_EQ(wall["summary"]["entityCount"], 4);
  EXPECT_EQ(wall["summary"]["bounds"]["max"]["z"], 1);
  // The count and bounds stay with later answers until the listener says
  // otherwise.
  json::Value listed = parse(b_->Handle(R"({"v":1,"id":"a-5","tool":"list_entities","args":{}})"));
  // The listener's own summary moves the count from 4 to 1 but has no bounds, so the wall's bounds
  // remain.
  EXPECT_EQ(listed["summary"]["entityCount"], 1) << listed.dump();
  EXPECT_EQ(listed["summary"]["bounds"]["max"]["x"], 1);
}

TEST_F(Session, StaleAndMissingListenersAreRefused) {
  // The pairs hold a heartbeat and the expected error code, empty for success. 0.7.1 and 0.7.2 lie
  // on the two sides of the limit.
  const std::tuple<json::Value, std::string> rows[] = {
      {{{"version", nullptr}}, "unsupported_version"},  // three lines: before 0.7.2
      {{{"version", "0.7.1"}}, "unsupported_version"},
      {{{"version", "0.7.2"}}, ""},
      {{{"version", "0.9.0"}, {"product", "AutoCAD LT"}}, ""},
  };
  startListener();
  int n = 0;
  for (const auto& [beat, code] : rows) {
    ASSERT_TRUE(control_->Post("/heartbeat", beat));
    std::this_thread::sleep_for(200ms);  // a few turns of the listener
    json::Value a = parse(b_->Handle(layer("s-" + std::to_string(++n))));
    if (code.empty()) {
      EXPECT_EQ(a["ok"], true) << beat.dump() << a.dump();
    } else {
      EXPECT_EQ(a["error"]["code"], code) << beat.dump();
      EXPECT_THAT(a["error"]["message"].get<std::string>(), HasSubstr("older than 0.7.2"));
    }
  }
  ASSERT_TRUE(control_->Post("/stop", json::Value::object()));
  // No pause after the stop: the heartbeat must count as gone by the time the stop has been
  // answered.
  json::Value gone = parse(b_->Handle(layer("s-9")));
  EXPECT_EQ(gone["error"]["code"], "app_unavailable");
  EXPECT_EQ(gone["error"]["message"], "the AutoCAD listener is not running (type ARVEL in AutoCAD)");
}

TEST_F(Session, ABatchStopsAfterACallThatTimedOut) {
  // Half a second beyond a whole one, so the message shows the limit cut down to 1 second.
  b_->Timeout = 1500ms;
  startListener({"--rule", R"({"id":"t-1","reply":"never-take"})"});
  std::string line = "[" + layer("t-1") + "," + layer("t-2") + "," + level("t-3") + "]";
  json::Value a = parse(b_->Handle(line));
  ASSERT_EQ(a.size(), 3u) << a.dump();
  EXPECT_EQ(a[0]["error"]["message"], "AutoCAD did not take the call within 1 seconds; it was withdrawn and did not run");
  EXPECT_EQ(a[0]["error"]["details"]["outcomeUnknown"], false);
  for (int i : {1, 2}) {
    EXPECT_EQ(a[i]["error"]["code"], "timeout");
    EXPECT_EQ(a[i]["error"]["message"], "the batch stopped before this action ran");
    EXPECT_EQ(a[i]["id"], "t-" + std::to_string(i + 1));
    EXPECT_EQ(a[i]["error"]["details"]["outcomeUnknown"], false);
  }
  EXPECT_EQ(a[2]["tool"], "create_level");
  EXPECT_TRUE(taken().empty());
  EXPECT_TRUE(fs::is_empty(b_->IPCDir + "/inbox")) << "the request was withdrawn";
}

TEST_F(Session, TheUndoBudgetCoversThisConnectionOnly) {
  startListener();
  startBridge();
  ASSERT_TRUE(joined());
  // Two undoable calls make the budget 2, so 3 steps are refused. Undoing 1 leaves 1, which makes
  // the 0 after the new connection a real reset.
  EXPECT_EQ(parse(call(layer("u-1")))["ok"], true);
  EXPECT_EQ(parse(call(level("u-2")))["ok"], true);
  json::Value three = parse(call(R"({"v":1,"id":"u-3","app":"autocad","tool":"undo","args":{"steps":3},"confirmed":true})"));
  EXPECT_EQ(three["error"]["message"], "only 2 operation(s) can be undone");
  EXPECT_JSON(three["error"]["details"], json::Value({{"available", 2}}));
  EXPECT_EQ(taken().size(), 2u) << "the undo never reached the listener";
  json::Value one = parse(call(R"({"v":1,"id":"u-4","app":"autocad","tool":"undo","args":{"steps":1},"confirmed":true})"));
  EXPECT_EQ(one["ok"], true) << one.dump();

  // A new connection starts with nothing to undo.
  ASSERT_TRUE(control_->Post("/stop", json::Value::object()));
  // The old entry must be gone first, or joined could succeed on it before the bridge has
  // connected again.
  ASSERT_TRUE(waitFor([&] { return hub_->Apps().empty(); }));
  ASSERT_TRUE(control_->Post("/start", json::Value::object()));
  ASSERT_TRUE(joined());
  json::Value after = parse(call(R"({"v":1,"id":"u-5","app":"autocad","tool":"undo","args":{"steps":1},"confirmed":true})"));
  EXPECT_EQ(after["error"]["message"], "only 0 operation(s) can be undone");
  EXPECT_JSON(after["error"]["details"], json::Value({{"available", 0}}));
}

TEST_F(Session, AnExportToAFolderTheListenerCannotNameIsStaged) {
  b_->ExportDir = dir_ + "/\xd8\xae\xd8\xb1\xd9\x88\xd8\xac\xdb\x8c";  // Persian letters
  startListener();
  // The file name has no extension and the request no confirmed member; the final path below ends
  // in .dxf.
  const std::string line = R"({"v":1,"id":"x-9","tool":"export","args":{"format":"dxf","filename":"site plan"}})";
  json::Value a = parse(b_->Handle(line));
  ASSERT_EQ(a["ok"], true) << a.dump();
  const std::string final = b_->ExportDir + "/site plan.dxf";
  EXPECT_EQ(a["result"]["path"], final);
  ASSERT_TRUE(fs::exists(final));
  EXPECT_EQ(a["result"]["bytes"], fs::file_size(final));
  // The listener sees a plain name made from the request id, and confirmed true although the
  // request had none, because the bridge handles overwriting itself.
  json::Value req = taken()[0];
  EXPECT_EQ(req["args"]["filename"], "export-x-9");
  EXPECT_EQ(req["confirmed"], true);
  EXPECT_EQ(req["exportDir"], "");

  // The file now exists: without confirmation nothing goes to the listener.
  json::Value again = parse(b_->Handle(line));
  EXPECT_EQ(again["error"]["code"], "confirmation_required");
  EXPECT_EQ(again["error"]["message"], "site plan.dxf already exists");
  EXPECT_JSON(again["error"]["details"], json::Value({{"action", "overwrite"}}));
  // Still the one request from before: the overwrite question is settled ahead of the exchange.
  EXPECT_EQ(taken().size(), 1u);
  EXPECT_TRUE(fs::is_empty(b_->IPCDir + "/inbox"));
}

}  // namespace
}  // namespace ombix::autocad

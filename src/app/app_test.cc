#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app_testutil.h"
#include "support.h"
#include "base/files.h"
#include "base/net.h"
#include "env/env.h"

namespace ombix::app {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
namespace net = base::net;

struct Dir {
  Dir() : path(base::MakeTempDir("app").value()) {}
  ~Dir() { std::filesystem::remove_all(path); }
  std::string path;
};

std::string readFile(const std::string& path) { return base::ReadFile(path).value_or(std::string("<missing>")); }

// A listening socket on 127.0.0.1 that holds a port for the test: the one
// asked for (unless another process holds it already, which serves as
// well), else a free one.
struct HeldPort {
  explicit HeldPort(int want = 0) {
    fd = net::OpenStream(net::Family::kIPv4, false);
    net::Address a = net::Address::Loopback4(want);
    // Other tests running at the same time may hold the wanted port for a
    // moment; this one must hold it itself, or a release in between would
    // hand it to the code under test.
    // When another process keeps it longer, it is taken all the same.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (net::Bind(fd, a) != 0) {
      if (want == 0 || std::chrono::steady_clock::now() > until) {
        EXPECT_NE(want, 0);
        port = want;
        held = false;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(net::Listen(fd, 1), 0);
    EXPECT_EQ(net::LocalAddress(fd, &a), 0);
    port = a.Port();
  }
  ~HeldPort() { net::Close(fd); }
  net::Socket fd = net::kNoSocket;
  int port = 0;
  bool held = true;
};

class ModelsAt : public ModelCache {
 public:
  explicit ModelsAt(std::string dir) : dir_(std::move(dir)) {}
  std::string IndexPath() const override { return dir_ + "/index.json"; }
  base::Status Prefetch(const base::ContextPtr&, std::string_view, std::string_view, base::Duration) override {
    return base::Ok();
  }

 private:
  std::string dir_;
};

class MaterialsAt : public MaterialCache {
 public:
  explicit MaterialsAt(std::string dir) : dir_(std::move(dir)) {}
  std::string IndexPath() const override { return dir_ + "/index.json"; }
  void Run(const base::ContextPtr& ctx, MaterialReport report) override {
    report(MaterialResult{"1.0.0", 3, 2, {"oak"}}, std::nullopt);
    ctx->Wait();
  }

 private:
  std::string dir_;
};

class AppTest : public ::testing::Test {
 protected:
  Options options() {
    Options o;
    o.Version = "0.9.21";
    o.Platform = "windows";
    o.StateDir = state.path + "/Ombix App";
    o.ExportDir = "/home/u/Documents/Ombix App/exports";
    o.Secrets = std::make_shared<testing::MemorySecrets>();
    o.Asker = std::make_shared<testing::TestAsker>(false);
    o.Port = held.port;  // taken: the hub goes elsewhere
    o.Clock = &clock;
    return o;
  }

  std::shared_ptr<App> make(Options o) {
    auto a = New(std::move(o));
    EXPECT_TRUE(a.has_value()) << (a.has_value() ? "" : a.error().Text());
    return a.has_value() ? a.value() : nullptr;
  }

  // Runs app until the test ends; waits until it is ready.
  void run(const std::shared_ptr<App>& app) {
    runner = std::jthread([this, app] { result = app->Run(ctx); });
    ASSERT_TRUE(app->Ready().WaitFor(10s));
  }

  void TearDown() override {
    ctx->Cancel();
    runner = {};
  }

  Dir state;
  HeldPort held;
  base::FakeClock clock;
  base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());
  std::jthread runner;
  base::Status result;
};

TEST_F(AppTest, TheHubTokenIsFreshHexadecimalForEveryApp) {
  auto a = make(options());
  auto b = make(options());
  EXPECT_EQ(a->Token().size(), 64u);
  EXPECT_EQ(a->Token().find_first_not_of("0123456789abcdef"), std::string::npos) << a->Token();
  EXPECT_NE(a->Token(), b->Token());
  EXPECT_EQ(a->Port(), 0);
}

TEST_F(AppTest, NeedsASecretStore) {
  Options o = options();
  o.Secrets = nullptr;
  EXPECT_FALSE(New(std::move(o)).has_value());
}

// Port 47821 taken: the hub listens on another one, and the bridge file
// (owner-only, members in order, no line end) names it. No origin and no
// caches: none of their members.
TEST_F(AppTest, PortTakenTheBridgeFileNamesTheHubsPort) {
  HeldPort usual(kDefaultPort);
  // Another process that keeps the port and lets it go in the middle of the
  // test would hand it to the App: the case cannot be set up then.
  if (!usual.held) GTEST_SKIP() << "port " << kDefaultPort << " is in use by another process";
  Options o = options();
  o.Port = 0;
  auto app = make(o);
  EXPECT_EQ(readFile(options().StateDir + "/bridge.json"), "<missing>");
  run(app);
  const int port = app->Port();
  EXPECT_NE(port, 0);
  EXPECT_NE(port, kDefaultPort);
  EXPECT_EQ(app->Status().Port, port);
  const std::string file = options().StateDir + "/bridge.json";
  EXPECT_EQ(readFile(file), R"({"exportDir":"/home/u/Documents/Ombix App/exports","host":"127.0.0.1","port":)" +
                                std::to_string(port) + R"(,"token":")" + app->Token() + R"(","version":1})");
  if (auto mode = ombix::testing::PosixMode(file)) {
    EXPECT_EQ(*mode, 0600u);
  }
  if (auto mode = ombix::testing::PosixMode(options().StateDir)) {
    EXPECT_EQ(*mode, 0700u);
  }
  // The hub takes the token of the file.
  auto addin = testing::Addin::Start(port, app->Token(), "sketchup");
  EXPECT_NE(addin, nullptr);
}

TEST_F(AppTest, BridgeFileMembersWithOriginAndBothCaches) {
  struct Case {
    std::string origin;
    bool caches;
    std::string middle;  // between "host" and "port"
  };
  for (const Case& c : {Case{"", false, ""}, Case{"https://ombix.app", false, R"("origin":"https://ombix.app",)"},
                        Case{"", true, R"("materials":"/m/index.json","models":"/o/index.json",)"}}) {
    SCOPED_TRACE(c.middle);
    Options o = options();
    o.ExportDir = "";
    o.Origin = [s = c.origin] { return s; };
    if (c.caches) {
      o.Models = std::make_shared<ModelsAt>("/o");
      o.Materials = std::make_shared<MaterialsAt>("/m");
    }
    auto app = make(o);
    auto ctx2 = base::Context::WithCancel(base::Context::Background());
    std::jthread t([&] { (void)app->Run(ctx2); });
    ASSERT_TRUE(app->Ready().WaitFor(10s));
    EXPECT_EQ(readFile(o.StateDir + "/bridge.json"), R"({"exportDir":"","host":"127.0.0.1",)" + c.middle +
                                                         R"("port":)" + std::to_string(app->Port()) +
                                                         R"(,"token":")" + app->Token() + R"(","version":1})");
    ctx2->Cancel();
  }
}

TEST_F(AppTest, TheLegacyFolderGetsTheSameBytes) {
  Options o = options();
  const std::string legacy = state.path + "/Ombix Arvel";
  o.LegacyBridgeDir = [legacy] { return legacy; };
  auto app = make(o);
  run(app);
  EXPECT_EQ(readFile(legacy + "/bridge.json"), readFile(o.StateDir + "/bridge.json"));
  if (auto mode = ombix::testing::PosixMode(legacy + "/bridge.json")) {
    EXPECT_EQ(*mode, 0600u);
  }
}

// The state folder itself, however spelled, is not written to twice; and a
// legacy folder that cannot take the file costs one log line, not the start.
TEST_F(AppTest, LegacyCopyFailuresAreNotedAndTheStartGoesOn) {
  Options o = options();
  const std::string legacy = state.path + "/Ombix Arvel";
  std::filesystem::create_directories(legacy + "/bridge.json");  // a folder where the file must go
  std::vector<std::string> logged;
  std::mutex mu;
  o.Log = [&](const std::string& line) {
    std::lock_guard<std::mutex> l(mu);
    logged.push_back(line);
  };
  o.LegacyBridgeDir = [legacy] { return legacy; };
  auto app = make(o);
  run(app);
  EXPECT_NE(readFile(o.StateDir + "/bridge.json"), "<missing>");
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], ::testing::StartsWith("could not write bridge.json for older add-ons: "));
}

TEST_F(AppTest, ALegacyFolderThatCannotBeMadeIsSkippedSilently) {
  Options o = options();
  const std::string legacy = state.path + "/file";
  { std::ofstream(legacy) << "x"; }
  int logged = 0;
  o.Log = [&](const std::string&) { ++logged; };
  o.LegacyBridgeDir = [legacy] { return legacy + "/Ombix Arvel"; };
  auto app = make(o);
  run(app);
  EXPECT_EQ(logged, 0);
}

TEST_F(AppTest, ABridgeFileThatCannotBeWrittenFailsTheRunAndReadyStaysDown) {
  Options o = options();
  { std::ofstream(o.StateDir) << "a file where the state folder must be"; }
  auto app = make(o);
  auto st = app->Run(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("cannot write bridge.json for the add-ons: "));
  EXPECT_FALSE(app->Ready().Fired());
  // The hub was closed again: nobody answers on its port.
  EXPECT_EQ(testing::Addin::Start(app->Port(), app->Token(), "rhino"), nullptr);
}

TEST_F(AppTest, RefreshBeforeListeningWritesNothing) {
  auto app = make(options());
  EXPECT_TRUE(app->RefreshBridgeFile().has_value());
  EXPECT_FALSE(std::filesystem::exists(options().StateDir));
}

TEST_F(AppTest, RefreshWritesTheOriginOfNow) {
  Options o = options();
  auto origin = std::make_shared<std::string>();
  std::mutex mu;
  o.Origin = [&, origin] {
    std::lock_guard<std::mutex> l(mu);
    return *origin;
  };
  auto app = make(o);
  run(app);
  EXPECT_THAT(readFile(o.StateDir + "/bridge.json"), ::testing::Not(::testing::HasSubstr("origin")));
  {
    std::lock_guard<std::mutex> l(mu);
    *origin = "https://delvoran.ombix.app";
  }
  ASSERT_TRUE(app->RefreshBridgeFile().has_value());
  EXPECT_THAT(readFile(o.StateDir + "/bridge.json"), ::testing::HasSubstr(R"("origin":"https://delvoran.ombix.app")"));
}

// The gate on the fake clock: a call that ended 10 s ago keeps a 60 s quiesce
// off but not a 5 s one; a running call keeps every quiesce off.
TEST_F(AppTest, QuiesceWaitsForCallsAndTheirIdleTime) {
  auto app = make(options());
  EXPECT_TRUE(app->Quiesce(60s)) << "nothing ran yet";
  EXPECT_TRUE(app->Quiesce(60s)) << "a second quiesce answers at once";
  EXPECT_FALSE(testing::AppTestPeer(app).TEST_enter());
  app->Reopen();

  ASSERT_TRUE(testing::AppTestPeer(app).TEST_enter());
  clock.Advance(1h);
  EXPECT_FALSE(app->Quiesce(0s)) << "a call runs";
  testing::AppTestPeer(app).TEST_leave();
  clock.Advance(10s);
  EXPECT_FALSE(app->Quiesce(60s));
  EXPECT_TRUE(testing::AppTestPeer(app).TEST_enter()) << "a refused quiesce changes nothing";
  testing::AppTestPeer(app).TEST_leave();
  clock.Advance(10s);
  EXPECT_TRUE(app->Quiesce(5s));
  EXPECT_FALSE(testing::AppTestPeer(app).TEST_enter());
  app->Reopen();
  EXPECT_TRUE(testing::AppTestPeer(app).TEST_enter());
  testing::AppTestPeer(app).TEST_leave();
}

class RecordingBridge : public AutoCADBridge {
 public:
  void Run(const base::ContextPtr& ctx) override {
    ran = true;
    ctx->Wait();
  }
  std::string State() const override { return state; }
  std::atomic<bool> ran{false};
  std::string state = "waiting";
};

TEST_F(AppTest, TheAutoCADBridgeIsBuiltOnlyWhereItCanRun) {
  struct Case {
    std::string platform;
    bool noAutoCAD;
    std::string envAutoCAD;
    std::string want;
  };
  for (const Case& c : {Case{"windows", false, "", "waiting"}, Case{"macos", false, "", "waiting"},
                        Case{"linux", false, "", "off"}, Case{"windows", true, "", "off"},
                        Case{"windows", false, "OFF", "off"}}) {
    SCOPED_TRACE(c.platform + " " + c.envAutoCAD);
    env::ScopedLookup lookup([&](const std::string& name) -> std::optional<std::string> {
      if (name == "OMBIX_CAD_AUTOCAD" && !c.envAutoCAD.empty()) return c.envAutoCAD;
      return std::nullopt;
    });
    Options o = options();
    o.Platform = c.platform;
    o.NoAutoCAD = c.noAutoCAD;
    int made = 0;
    o.AutoCAD = [&](AutoCADConfig) {
      ++made;
      return std::make_shared<RecordingBridge>();
    };
    auto app = make(o);
    EXPECT_EQ(app->Status().AutoCAD, c.want);
    EXPECT_EQ(made, c.want == "off" ? 0 : 1);
  }
  auto app = make(options());
  EXPECT_EQ(app->Status().AutoCAD, "off") << "no bridge to be had";
}

// The bridge's two functions: Dial reaches the hub with its token, and Other
// tells an AutoCAD add-in that joined the hub directly from the bridge itself.
TEST_F(AppTest, TheAutoCADBridgeDialsTheHubAndSeesAnotherAutoCADAddin) {
  Options o = options();
  AutoCADConfig got;
  std::shared_ptr<RecordingBridge> bridge = std::make_shared<RecordingBridge>();
  o.AutoCAD = [&](AutoCADConfig c) {
    got = std::move(c);
    return bridge;
  };
  o.Log = [](const std::string&) {};
  auto app = make(o);
  EXPECT_EQ(got.StateDir, o.StateDir);
  EXPECT_EQ(got.ExportDir, o.ExportDir);
  EXPECT_EQ(got.Platform, "windows");
  EXPECT_EQ(got.Version, "0.9.21");
  EXPECT_TRUE(got.Log);
  EXPECT_FALSE(got.Dial().has_value()) << "nothing listens yet";
  run(app);
  for (int i = 0; i < 500 && !bridge->ran; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(bridge->ran);

  auto conn = got.Dial();
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_EQ(conn->token, app->Token());
  net::Close(conn->fd);

  EXPECT_FALSE(got.Other());
  auto addin = testing::Addin::Start(app->Port(), app->Token(), "autocad");
  ASSERT_NE(addin, nullptr);
  for (int i = 0; i < 500 && app->Status().Apps.empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(got.Other());
  bridge->state = "connected";  // the hub's "autocad" is the bridge itself
  EXPECT_FALSE(got.Other());
}

TEST_F(AppTest, TheMaterialSyncRunsBesideTheLinkAndReportsIntoTheAuditLog) {
  Options o = options();
  o.Materials = std::make_shared<MaterialsAt>("/m");
  auto app = make(o);
  run(app);
  std::vector<json::Value> lines;
  for (int i = 0; i < 500 && lines.empty(); ++i) {
    std::this_thread::sleep_for(2ms);
    lines = testing::AuditLines(o.StateDir);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["source"], "materials");
  EXPECT_EQ(lines[0]["code"], "textures_unavailable");
}

TEST_F(AppTest, StatusListsTheConnectedAppsByName) {
  auto app = make(options());
  run(app);
  auto s = testing::Addin::Start(app->Port(), app->Token(), "sketchup");
  auto r = testing::Addin::Start(app->Port(), app->Token(), "rhino");
  ASSERT_TRUE(s && r);
  std::vector<std::string> names;
  for (int i = 0; i < 500 && names.size() < 2; ++i) {
    std::this_thread::sleep_for(2ms);
    names.clear();
    for (const auto& a : app->Status().Apps) names.push_back(a.App);
  }
  EXPECT_THAT(names, ::testing::ElementsAre("rhino", "sketchup"));
}

TEST_F(AppTest, RunReturnsWithoutErrorWhenItsContextEnds) {
  auto app = make(options());
  run(app);
  ctx->Cancel();
  runner = {};
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(testing::Addin::Start(app->Port(), app->Token(), "rhino"), nullptr) << "the hub is closed";
}

}  // namespace
}  // namespace ombix::app

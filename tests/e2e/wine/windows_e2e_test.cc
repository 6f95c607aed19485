// The Windows program under Wine, end to end, with the Linux peers around
// it: the pairing kept in Credential Manager by one process and read by the
// running helper, and kept in the protected file when Credential Manager
// refuses; the relay's calls through the helper to the stand-in add-in
// across a relay drop and an add-in that dies in the middle of a call; the
// MCP SDK's client starting the command-line program's "mcp"; the SketchUp
// and Rhino add-ins that the program installs, started under Debian's Ruby
// and Python, each carrying a relay's call into its stand-in model; the
// tray's icon in the notification area of a desktop on Xvfb and its menu's Quit
// clicked by xdotool; and the release zip as the updater takes it apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "home.h"
#include "selfupdate/swap.h"
#include "wine.h"

namespace ombix::cmd::e2e {
namespace {

namespace json = base::json;
namespace wine = ombix::testing::wine;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ombix::testing::Control;

json::Value wall(const std::string& id) {
  return {{"v", 1},
          {"id", id},
          {"app", "sketchup"},
          {"tool", "create_wall"},
          {"args", {{"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 3000}, {"y", 0}}}, {"height", 2700}, {"thickness", 200}}}};
}

const char kCredentials[] = "HKCU\\Software\\Wine\\Credential Manager";

class WindowsProgram : public Home {
 protected:
  void SetUp() override {
    Home::SetUp();
    // The prefix's one user keeps its credentials from test to test.
    reg({"delete", kCredentials, "/f"});
  }
  void TearDown() override { reg({"delete", kCredentials, "/f"}); }
  Outcome reg(const Words& args) { return run(wine::SystemProgram("reg.exe"), args); }
  // The windowed helper has no console, so no Ctrl+C reaches it: it ends
  // through its tray's Quit (shown on a desktop below) or the session's end;
  // here it must still run when the test is done, and is killed.
  static void stillRuns(Peer& helper) {
    EXPECT_FALSE(helper.Wait(0ms)) << "the helper ended: " << helper.Stderr();
    helper.Signal(SIGKILL);
    helper.Wait(10s);
  }

  // A relay with one pairing code, the helper paired through it by the
  // command-line program and running, and the relay's session online.
  std::unique_ptr<Peer> pairedHelper(Started& r, Env& relayEnv) {
    r = relay({"--pairing-code", "135790=win-token"});
    if (!r.peer) return nullptr;
    relayEnv = {{"OMBIX_APP_RELAY", relayURL(r.port)}};
    Outcome paired = run(OMBIX_APP_CLI_PROGRAM, {"pair", "135790"}, relayEnv, 60s);
    EXPECT_EQ(paired.status, 0) << paired.err;
    EXPECT_EQ(paired.out, "Paired. Start Ombix (or it will pick this up within seconds if it is running).\n");
    auto helper = startHelper(current(), relayEnv, 60s);
    if (!helper) return nullptr;
    auto online = Control(r.control).Get("/events?after=0&kind=paired&wait=20000");
    EXPECT_TRUE(online && !(*online)["events"].empty()) << "the helper did not come online: " << helper->Stderr();
    return helper;
  }
};

TEST_F(WindowsProgram, ThePairingIsKeptInCredentialManagerForTheRunningHelper) {
  Started r;
  Env relayEnv;
  auto helper = pairedHelper(r, relayEnv);
  ASSERT_TRUE(helper);
  auto connections = Control(r.control).Get("/connections");
  ASSERT_TRUE(connections);
  bool sessionPaired = false;
  for (const auto& c : (*connections)["connections"]) {
    sessionPaired |= c["kind"] == "session" && c["token"] == "win-token" && c["paired"] == true;
  }
  EXPECT_TRUE(sessionPaired) << connections->dump();
  // In the credential, not in the protected file.
  Outcome stored = reg({"query", kCredentials});
  EXPECT_THAT(stored.out, HasSubstr("Generic: Ombix App/pairing-token"));
  EXPECT_FALSE(base::FileExists(current() + "/pairing-token.secret"));
  stillRuns(*helper);
}

TEST_F(WindowsProgram, ARefusedCredentialWriteKeepsThePairingInTheProtectedFile) {
  // Wine seals its credentials with a key beside them: one of the wrong
  // type makes Credential Manager fail every write and read.
  ASSERT_EQ(reg({"add", kCredentials, "/v", "EncryptionKey", "/t", "REG_SZ", "/d", "refused", "/f"}).status, 0);
  Started r;
  Env relayEnv;
  auto helper = pairedHelper(r, relayEnv);
  ASSERT_TRUE(helper);
  auto sealed = base::ReadFile(current() + "/pairing-token.secret");
  ASSERT_TRUE(sealed) << "no protected file";
  EXPECT_EQ(sealed->find("win-token"), std::string::npos) << "the token lies in the clear";
  Outcome stored = reg({"query", kCredentials});
  EXPECT_THAT(stored.out, Not(HasSubstr("pairing-token")));
  stillRuns(*helper);
}

TEST_F(WindowsProgram, ARelayCallRunsOnceAcrossADropAndAnAddinThatDiesAnswersUnknownAtOnce) {
  Started r;
  Env relayEnv;
  auto helper = pairedHelper(r, relayEnv);
  ASSERT_TRUE(helper);
  Started sketchup = addin("sketchup", {"--rule", R"({"id":"w-held","reply":"hang"})", "--rule",
                                        R"({"id":"w-dies","reply":"hang"})"});
  ASSERT_TRUE(sketchup.peer);
  ASSERT_TRUE(addinConnected(sketchup.control));
  ASSERT_TRUE(waitForApps("connected apps: sketchup\n", 30s));
  Control relayCtl(r.control), addinCtl(sketchup.control);

  auto plain = relayCtl.Post("/send", {{"app", "sketchup"}, {"request", wall("w-1")}, {"timeoutMs", 20000}});
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ((*plain)["response"]["ok"], true) << plain->dump();

  // The relay's connection drops while the add-in holds the call; the
  // platform sends it again on the next session and the helper runs it once.
  ASSERT_TRUE(relayCtl.Post("/send", {{"id", "m-held"}, {"app", "sketchup"}, {"request", wall("w-held")},
                                      {"resend", true}, {"wait", false}}));
  auto held = addinCtl.Get("/events?after=0&kind=held&wait=20000");
  ASSERT_TRUE(held && !(*held)["events"].empty()) << "the call did not reach the add-in";
  auto before = relayCtl.Get("/state");
  ASSERT_TRUE(before);
  ASSERT_TRUE(relayCtl.Post("/drop", json::Value::object()));
  auto back = relayCtl.Get("/events?after=" + std::to_string((*before)["events"].get<int>()) +
                           "&kind=paired&wait=25000");
  ASSERT_TRUE(back && !(*back)["events"].empty()) << "the helper did not come back: " << helper->Stderr();
  ASSERT_TRUE(addinCtl.Post("/release", {{"id", "w-held"}}));
  auto answered = relayCtl.Get("/events?after=0&kind=answer&wait=20000");
  ASSERT_TRUE(answered);
  std::this_thread::sleep_for(500ms);
  auto answers = relayCtl.Get("/answers?id=m-held");
  ASSERT_TRUE(answers);
  ASSERT_EQ((*answers)["answers"].size(), 1u) << answers->dump();
  EXPECT_EQ((*answers)["answers"][0]["response"]["ok"], true);
  auto ran = addinCtl.Get("/requests?id=w-held");
  ASSERT_TRUE(ran);
  EXPECT_EQ((*ran)["requests"].size(), 1u) << "the call ran more than once";

  // The add-in dies holding a call: the relay hears at once that whether it
  // ran is unknown.
  std::jthread killer([&] {
    auto dies = addinCtl.Get("/events?after=0&kind=held&wait=20000");
    std::this_thread::sleep_for(300ms);
    sketchup.peer->Signal(SIGKILL);
  });
  auto start = std::chrono::steady_clock::now();
  auto lost = relayCtl.Post("/send", {{"app", "sketchup"}, {"request", wall("w-dies")}, {"timeoutMs", 20000}});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(lost) << lost.error().Text();
  const json::Value& failure = (*lost)["response"];
  EXPECT_EQ(failure["ok"], false) << lost->dump();
  EXPECT_EQ(failure["error"]["details"]["outcomeUnknown"], true) << lost->dump();
  EXPECT_LT(took, 10s) << "the answer waited for the call's time-out";
  stillRuns(*helper);
}

TEST_F(WindowsProgram, TheSDKClientStartsTheCommandLineProgramsMCPServer) {
  auto helper = startHelper(current(), {}, 60s);
  ASSERT_TRUE(helper);
  Started sketchup = addin("sketchup");
  ASSERT_TRUE(sketchup.peer);
  ASSERT_TRUE(addinConnected(sketchup.control));
  ASSERT_TRUE(waitForApps("connected apps: sketchup\n", 30s));

  json::Value level = {{"name", "Ground"}, {"elevation", 0}};
  json::Value calls = json::Value::array({{{"name", "cad_create_level"}, {"arguments", level}}});
  // The client runs on Linux and starts the program under Wine with its
  // own environment: the program's in Windows form, node's as it is.
  Env e = programEnv({{"MCP_CALLS", json::Write(calls)}});
  e["NODE_PATH"] = ombix::testing::PeersDir() + "/node_modules";
  Words argv = {ombix::testing::NodeBinary(), MCP_CLIENT};
  for (const auto& w : command(OMBIX_APP_CLI_PROGRAM)) argv.push_back(w);
  argv.push_back("mcp");
  auto client = Peer::Start(argv, e);
  ASSERT_TRUE(client) << client.error().Text();
  auto report = (*client)->ReadJSONLine(90s);
  ASSERT_TRUE(report) << (*client)->Stderr();
  EXPECT_EQ((*client)->Wait(20s), 0) << (*client)->Stderr();
  EXPECT_EQ((*report)["serverInfo"]["name"], "ombix-app");
  EXPECT_EQ((*report)["serverInfo"]["version"], OMBIX_VERSION_TEXT);
  EXPECT_EQ((*report)["tools"].size(), 28u);
  EXPECT_THAT((*report)["schemaErrors"], IsEmpty());
  EXPECT_THAT((*report)["transportErrors"], IsEmpty());
  ASSERT_EQ((*report)["calls"].size(), 1u);
  const json::Value& drawn = (*report)["calls"][0];
  EXPECT_EQ(drawn["isError"], false) << drawn.dump();
  auto got = Control(sketchup.control).Get("/requests?tool=create_level");
  ASSERT_TRUE(got);
  ASSERT_EQ((*got)["requests"].size(), 1u);
  EXPECT_EQ(json::Write((*got)["requests"][0]["args"]), json::Write(level));
  stillRuns(*helper);
}

TEST_F(WindowsProgram, TheInstalledSketchUpAndRhinoAddinsCarryARelayCallIntoTheirModels) {
  // Wine names its own Program Files, whatever the environment says.
  const std::string programFiles = wine::Prefix() + "/drive_c/Program Files/SketchUp";
  std::filesystem::create_directories(programFiles + "/SketchUp 2024");
  struct Gone {
    std::string path;
    ~Gone() { std::filesystem::remove_all(path); }
  } gone{programFiles};
  const std::string roaming = tmp_ / "Roaming";
  const std::string plugins = roaming + "/SketchUp/SketchUp 2024/SketchUp/Plugins";
  const std::string rhino = roaming + "/McNeel/Rhinoceros/8.0";
  std::filesystem::create_directories(rhino + "/settings");
  ASSERT_TRUE(base::WritePrivate(rhino + "/settings/settings-Scheme__Default.xml",
                                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<settings id=\"2.0\">\r\n  <settings>\r\n"
                                 "    <child key=\"Options\">\r\n      <child key=\"General\">\r\n"
                                 "        <entry key=\"StartupCommands\">Grid\r\n</entry>\r\n      </child>\r\n"
                                 "    </child>\r\n  </settings>\r\n</settings>\r\n"));
  Outcome pass = app({"addons"}, {}, 60s);
  ASSERT_EQ(pass.status, 0) << pass.err;
  EXPECT_EQ(pass.out, "SketchUp 2024 \u2014 add-on installed\nRhino 8 \u2014 add-on installed\n");
  const std::string startup = rhino + "/scripts/OmbixArvel/ombix_arvel_startup.py";
  ASSERT_TRUE(base::FileExists(startup));
  EXPECT_THAT(base::ReadFile(rhino + "/settings/settings-Scheme__Default.xml").value_or(""),
              HasSubstr("-_RunPythonScript (\"" + wine::WindowsPath(startup) + "\")"));

  Started r;
  Env relayEnv;
  auto helper = pairedHelper(r, relayEnv);
  ASSERT_TRUE(helper);
  Control relayCtl(r.control);
  const std::string source = ombix::testing::SourceDir();
  // Each add-in as its program starts it, and one wall from the relay: the
  // answer names the wall the add-in drew, which the model then holds,
  // 3000 x 200 x 2700 mm.
  struct Program {
    std::string app;
    Words argv;
    Env extra;
  };
  const std::vector<Program> programs = {
      {"sketchup", {"/usr/bin/ruby", source + "/tests/e2e/cmd/sketchup_loader.rb", plugins}, {}},
      {"rhino", {"/usr/bin/python3", source + "/tests/e2e/cmd/rhino_loader.py", startup}, {{"PYTHONDONTWRITEBYTECODE", "1"}}},
  };
  for (const auto& p : programs) {
    SCOPED_TRACE(p.app);
    auto cad = Peer::Start(p.argv, env(p.extra), ombix::testing::Input::kPipe);
    ASSERT_TRUE(cad);
    ASSERT_EQ((*cad)->ReadLine(20s).value_or((*cad)->Stderr()), "loaded");
    ASSERT_TRUE(waitForApps("connected apps: " + p.app + "\n", 30s)) << (*cad)->Stderr();
    json::Value request = wall("w-" + p.app);
    request["app"] = p.app;
    auto sent = relayCtl.Post("/send", {{"app", p.app}, {"request", request}, {"timeoutMs", 30000}});
    ASSERT_TRUE(sent) << sent.error().Text();
    const json::Value& answer = (*sent)["response"];
    ASSERT_EQ(answer["ok"], true) << sent->dump() << (*cad)->Stderr();
    ASSERT_TRUE((*cad)->Write("model\n"));
    auto model = (*cad)->ReadJSONLine(20s);
    ASSERT_TRUE(model) << (*cad)->Stderr();
    const json::Value& elements = (*model)["elements"];
    ASSERT_EQ(elements.size(), 1u) << model->dump();
    EXPECT_EQ(elements[0]["record"]["id"], answer["result"]["id"]) << model->dump();
    EXPECT_EQ(elements[0]["record"]["kind"], "wall") << model->dump();
    EXPECT_NEAR(elements[0]["volume"].get<double>(), 3000.0 * 200 * 2700, 1.0) << model->dump();
    cad->reset();
  }
  stillRuns(*helper);
}

// On a desktop with a Wine prefix of its own, which keeps its own Windows
// user: nothing of the shared prefix is touched, so it runs beside the
// other suites.
class WindowsTray : public Home {};

TEST_F(WindowsTray, TheTrayIconIsOnTheScreenAndItsMenusQuitEndsTheHelper) {
  const std::string shots = wine::Root() + "-screens";
  std::filesystem::create_directories(shots);
  wine::Desktop desktop;
  ASSERT_FALSE(desktop.Display().empty()) << desktop.Failure();
  auto helper = startHelper(current(), {{"DISPLAY", desktop.Display()}}, 60s);
  ASSERT_TRUE(helper);
  auto area = desktop.Find("^Wine System Tray$", 30s);
  ASSERT_TRUE(area) << "no notification area: " << helper->Stderr();

  // The icon: the part of the area (white around its icons) that is not.
  std::this_thread::sleep_for(1s);
  auto shot = desktop.Shot();
  ASSERT_TRUE(shot);
  wine::Desktop::SavePNG(*shot, shots + "/helper-tray.png");
  int left = -1, top = -1, drawn = 0;
  for (int y = area->y; y < area->y + area->height; ++y) {
    for (int x = area->x; x < area->x + area->width; ++x) {
      if (shot->At(x, y) == 0xffffff) continue;
      ++drawn;
      if (left < 0 || x < left) left = x;
      if (top < 0 || y < top) top = y;
    }
  }
  ASSERT_GT(drawn, 16) << "no icon in the notification area";

  auto before = desktop.VisibleWindows();
  ASSERT_TRUE(desktop.Click(left + 6, top + 6, 3));
  auto menus = desktop.NewPopups(before);
  ASSERT_FALSE(menus.empty()) << "no menu";
  const auto& menu = menus.front();
  if (auto open = desktop.Shot()) wine::Desktop::SavePNG(*open, shots + "/helper-tray-menu.png");
  // Quit is the menu's last item.
  ASSERT_TRUE(desktop.Click(menu.x + menu.width / 2, menu.y + menu.height - 8, 1));
  EXPECT_EQ(helper->Wait(20s), 0) << helper->Stderr();
}

// The release zip that the build packs, taken apart by the updater's own
// plan for a program running from a folder of its own: both program files,
// byte for byte the build's, the first the one that runs; the windowed one
// opens no console, its twin is the console's; and the twin from the zip
// runs and tells its version.
class WindowsRelease : public Home {};

TEST_F(WindowsRelease, TheZipHoldsBothProgramsAsTheUpdaterTakesThem) {
  const std::string zip = wine::Program(std::string("release/ombix-app-") + OMBIX_VERSION_TEXT + "-windows-amd64.zip");
  const std::string folder = tmp_ / "Programs/Ombix App";
  std::filesystem::create_directories(folder);
  auto plan = selfupdate::PlanFromZip(zip, OMBIX_VERSION_TEXT, folder + "/ombix-app.exe", "windows");
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->Files.size(), 2u);
  EXPECT_EQ(plan->Files[0].Target, folder + "/ombix-app.exe");
  EXPECT_EQ(plan->Files[1].Target, folder + "/ombix-app-cli.exe");
  EXPECT_EQ(plan->Files[0].Data, base::ReadFile(OMBIX_APP_PROGRAM).value_or(""));
  EXPECT_EQ(plan->Files[1].Data, base::ReadFile(OMBIX_APP_CLI_PROGRAM).value_or(""));

  // The PE header's subsystem: 2 is the windowed one, 3 the console's.
  auto subsystem = [](const std::string& pe) -> int {
    if (pe.size() < 0x40 || pe.compare(0, 2, "MZ") != 0) return -1;
    std::size_t at = static_cast<unsigned char>(pe[0x3c]) | static_cast<unsigned char>(pe[0x3d]) << 8;
    if (pe.size() < at + 24 + 70 || pe.compare(at, 4, std::string("PE\0\0", 4)) != 0) return -1;
    return static_cast<unsigned char>(pe[at + 24 + 68]) | static_cast<unsigned char>(pe[at + 24 + 69]) << 8;
  };
  EXPECT_EQ(subsystem(plan->Files[0].Data), 2);
  EXPECT_EQ(subsystem(plan->Files[1].Data), 3);

  for (const auto& f : plan->Files) {
    std::ofstream(f.Target, std::ios::binary) << f.Data;
  }
  ASSERT_TRUE(wine::Ready());
  Outcome version = run(folder + "/ombix-app-cli.exe", {"version"}, {}, 60s);
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_THAT(version.out, HasSubstr(OMBIX_VERSION_TEXT));
}

}  // namespace
}  // namespace ombix::cmd::e2e

// The whole program as a user meets it, as one process in a fresh home: the
// test build (it carries the test key) started as the login item starts it,
// signed in on the fake site with a device code, its update check over TLS
// to nginx installing the stand-in agent host and setup tool as components,
// the host started, the first coding set-up opening the Coding tools page in
// Chromium, an agent message through the host, the add-on pass over fake CAD
// folders, and SIGTERM ending it all. Then the trial start, which runs only
// the core of the helper. Each helper runs in a private mount namespace whose
// CA bundle also trusts the test CA, and beside a session bus with a Secret
// Service, so that a sign-in is kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "fakesite.h"
#include "kxproducer.h"
#include "selfupdate/state.h"
#include "home.h"
#include "site.h"
#include "zipwriter.h"

namespace ombix::cmd::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using json = base::json::Value;
using ombix::testing::Control;
using ombix::testing::FakeSite;
using ombix::testing::UpdateSite;

// A remote shell: the sign-in goes the device way, with no browser.
constexpr char kRemoteShell[] = "127.0.0.1 50000 127.0.0.1 22";

const std::string kProgram = std::string(OMBIX_TEST_BUILDS) + "/v0.9.21/ombix-app.exe";

using ombix::testing::Alive;
using ombix::testing::WaitFor;

// Every file below folder whose bytes hold part.
std::vector<std::string> filesHolding(const std::string& folder, const std::string& part) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    if (base::ReadFile(it->path()).value_or("").find(part) != std::string::npos) out.push_back(it->path());
  }
  return out;
}

class WholeProgram : public Home {
 protected:
  void SetUp() override {
    Home::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon", "unshare", "nginx"}) {
      if (!ombix::testing::OnPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    }
    relay_ = relay();
    ASSERT_TRUE(relay_.peer);
    auto s = UpdateSite::Start(
        "    location /cad-relay/helper/ { alias {www}/helper/; }\n"
        "    location /cad-relay/ws {\n"
        "      proxy_pass http://127.0.0.1:" + std::to_string(relay_.port) + ";\n"
        "      proxy_http_version 1.1;\n"
        "      proxy_set_header Upgrade $http_upgrade;\n"
        "      proxy_set_header Connection \"upgrade\";\n"
        "      proxy_read_timeout 1h;\n"
        "    }\n");
    ASSERT_TRUE(s) << s.error().Text();
    nginx_ = std::move(*s);
    // The site's tokens name the relay behind nginx, so the update check
    // goes to nginx too; each token is added at the relay.
    auto site = FakeSite::Start({"--relay-url", "wss://127.0.0.1:" + std::to_string(nginx_->Port()) + "/cad-relay/ws",
                                 "--relay-control", std::to_string(relay_.control)});
    ASSERT_TRUE(site) << site.error().Text();
    site_ = std::move(*site);
    ASSERT_TRUE(site_->Settings({{"device", {{"interval", 1}}}}));

    bundle_ = tmp_ / "ca-bundle.crt";
    ASSERT_TRUE(base::WritePrivate(bundle_, base::ReadFile("/etc/ssl/certs/ca-certificates.crt").value_or("") + "\n" +
                                                base::ReadFile(nginx_->CAFile()).value_or("")));
    ::chmod(bundle_.c_str(), 0644);
    auto bus = Peer::Start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, env());
    ASSERT_TRUE(bus) << bus.error().Text();
    bus_ = std::move(*bus);
    auto address = bus_->ReadLine(10s);
    ASSERT_TRUE(address) << bus_->Stderr();
    busAddress_ = *address;
    auto keyring = Peer::Start({"sh", "-c", "printf whole-keyring | gnome-keyring-daemon --unlock --components=secrets"},
                               env({{"DBUS_SESSION_BUS_ADDRESS", busAddress_}}));
    ASSERT_TRUE(keyring) << keyring.error().Text();
    auto unlocked = (*keyring)->Wait(20s);
    ASSERT_TRUE(unlocked && *unlocked == 0) << (*keyring)->Stderr();
    computer();
  }
  void TearDown() override {
    // What this test's helper left: its own program in this home, and the
    // stand-ins of this home's store.
    for (int p : ombix::testing::ProcessesOf(kProgram)) {
      std::string env = base::ReadFile("/proc/" + std::to_string(p) + "/environ").value_or("");
      if (env.find("LOCALAPPDATA=" + local() + '\0') != std::string::npos) ::kill(p, SIGKILL);
    }
    for (int p : ombix::testing::ProcessesOf(current() + "/components")) ::kill(p, SIGKILL);
  }

  // SketchUp 2024 and Rhino 8 as their installers leave the folders.
  std::string roaming() const { return tmp_ / "Roaming"; }
  std::string sketchupPlugins() const { return roaming() + "/SketchUp/SketchUp 2024/SketchUp/Plugins"; }
  std::string rhinoScripts() const { return roaming() + "/McNeel/Rhinoceros/8.0/scripts/OmbixArvel"; }
  void computer() {
    fs::create_directories(tmp_ / "Program Files/SketchUp/SketchUp 2024");
    fs::create_directories(roaming() + "/McNeel/Rhinoceros/8.0/settings");
    ASSERT_TRUE(base::WritePrivate(roaming() + "/McNeel/Rhinoceros/8.0/settings/settings-Scheme__Default.xml",
                                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<settings id=\"2.0\"><settings>"
                                   "</settings></settings>\n"));
  }

  Env helperEnv(const Env& extra = {}) const {
    Env e = env({{"OMBIX_APP_RELAY", ""},
                 {"OMBIX_APP_ORIGIN", site_->Base()},
                 {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
                 {"ProgramFiles", tmp_ / "Program Files"},
                 {"ProgramW6432", tmp_ / "Program Files"}});
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }
  // The test build in a mount namespace of its own whose CA bundle trusts
  // nginx; once its bridge file is there.
  std::unique_ptr<Peer> startHelperTrusted(const Env& e) {
    auto p = Peer::Start({"unshare", "-m", "sh", "-c",
                          "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"", bundle_, kProgram,
                          "run"},
                         e);
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return nullptr;
    }
    if (!waitForFile(current() + "/bridge.json", 20s)) {
      ADD_FAILURE() << "no bridge file: " << (*p)->Stderr();
      return nullptr;
    }
    return std::move(*p);
  }

  // A component's zip on nginx and its entry in the manifest.
  std::string component(const std::string& name, const std::string& version,
                        const std::vector<ombix::testing::ZipItem>& items) {
    std::string zip = ombix::testing::MakeZip(items);
    std::string file = name + "-" + version + ".zip";
    EXPECT_TRUE(nginx_->Put("helper/" + file, zip));
    return "\"" + name + R"(":{"version":")" + version + R"(","artifacts":{"windows-amd64":{"url":")" +
           nginx_->URL("/cad-relay/helper/" + file) + R"(","sha256":")" + ombix::testing::Sha256Hex(zip) +
           R"(","size":)" + std::to_string(zip.size()) + "}}}";
  }
  // The release manifest of the running version with these components,
  // signed with the test key.
  void publish(const std::string& components) {
    // The program's own artifact is never fetched: this is its version.
    const std::string unused = ombix::testing::MakeZip({ombix::testing::ZipItem::File("ombix-app.exe", "unused")});
    ASSERT_TRUE(nginx_->Put("helper/ombix-app-0.9.21.zip", unused));
    std::string manifest = R"({"version":"0.9.21","artifacts":{"windows-amd64":{"url":")" +
                           nginx_->URL("/cad-relay/helper/ombix-app-0.9.21.zip") + R"(","sha256":")" +
                           ombix::testing::Sha256Hex(unused) + R"(","size":)" + std::to_string(unused.size()) +
                           R"(}},"components":{)" + components + "}}";
    std::string in = tmp_ / "latest.json", sig = tmp_ / "latest.sig";
    ASSERT_TRUE(base::WritePrivate(in, manifest));
    ASSERT_TRUE(ombix::testing::RunCommand(
        {"openssl", "pkeyutl", "-sign", "-inkey", OMBIX_TEST_KEY, "-rawin", "-in", in, "-out", sig}));
    ASSERT_TRUE(ombix::testing::RunCommand({"sh", "-c", "base64 -w0 \"$0\" > \"$0.b64\"", sig}));
    ASSERT_TRUE(nginx_->Put("helper/latest.json", manifest));
    ASSERT_TRUE(nginx_->Put("helper/latest.json.sig", base::ReadFile(sig + ".b64").value_or("")));
  }
  // The stand-in host and agent as the "kx" component, the stand-in setup
  // tool as "ombix-setup", with tool names that show they are the stand-in's.
  void publishStandins() {
    auto bytes = [](const char* path) { return base::ReadFile(path).value_or(""); };
    using ombix::testing::ZipItem;
    publish(component("kx", "1.1.0",
                      {ZipItem::File("bin/kx-host.exe", bytes(KX_HOST_STANDIN), true),
                       ZipItem::File("bin/kx.exe", bytes(KX_STANDIN), true),
                       ZipItem::File("bin/kx-host.settings.json", "{}")}) +
            "," +
            component("ombix-setup", "0.3.0",
                      {ZipItem::File("ombix-setup.exe", bytes(SETUP_STANDIN), true),
                       ZipItem::File("standin.json", R"({"toolPatch":{"claude":{"name":"Stand-in Claude"},)"
                                                     R"("codex":{"name":"Stand-in Codex"}}})")}));
  }

  // Waits for the device code that the tray's automatic sign-in asked for
  // and approves it as the user would on the site's page; "" when none came.
  std::string approveDeviceCode() {
    json devices;
    if (!WaitFor(
            [&] {
              auto st = site_->State();
              if (st) devices = (*st)["devices"];
              return devices.is_array() && !devices.empty();
            },
            30s)) {
      return "";
    }
    std::string code = devices[0]["userCode"];
    EXPECT_TRUE(site_->Ctl().Post("/device/approve", {{"userCode", code}}));
    return code;
  }
  bool relayOnline(std::chrono::milliseconds limit) {
    return WaitFor(
        [&] {
          auto st = Control(relay_.control).Get("/state");
          return st && (*st)["online"] == true;
        },
        limit);
  }

  std::string hostStarts() const { return base::ReadFile(current() + "/kx/starts.jsonl").value_or(""); }
  // Whether another process may take the single-copy lock now.
  bool lockFree() const {
    int fd = ::open((local() + "/Ombix Arvel.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  Started relay_;
  std::unique_ptr<UpdateSite> nginx_;
  std::unique_ptr<FakeSite> site_;
  std::unique_ptr<Peer> bus_;
  std::string bundle_, busAddress_;
};

class WholeProgramInBrowser : public WholeProgram {
 protected:
  void SetUp() override {
    WholeProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto d = ombix::testing::StartBrowserDriver();
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    driver_ = std::move(d->peer);
    driverPort_ = d->control;
    // Every address the helper opens is recorded and only looked at.
    ASSERT_TRUE(Control(driverPort_).Post("/plan", {{"action", "none"}}));
  }
  Env browserEnv() const {
    return {{"BROWSER", ombix::testing::PeersDir() + "/browser/browser.sh"},
            {"OMBIX_TEST_BROWSER_CONTROL", std::to_string(driverPort_)},
            {"SSH_CONNECTION", kRemoteShell}};
  }
  std::unique_ptr<Peer> driver_;
  int driverPort_ = 0;
};

TEST_F(WholeProgramInBrowser, SignInComponentsHostCodingPageAgentMessageAddonsAndSIGTERM) {
  publishStandins();
  auto helper = startHelperTrusted(helperEnv(browserEnv()));
  ASSERT_TRUE(helper);
  auto bridge = base::json::Parse(base::ReadFile(current() + "/bridge.json").value_or(""));
  ASSERT_TRUE(bridge) << "the bridge file does not decode";
  EXPECT_EQ((*bridge)["origin"], site_->Base());
  EXPECT_EQ((*bridge)["models"], current() + "/models/index.json");
  EXPECT_EQ((*bridge)["materials"], current() + "/materials/index.json");

  // The add-on pass runs at start, signed in or not.
  EXPECT_TRUE(WaitFor([&] { return fs::exists(sketchupPlugins() + "/ombix_arvel.rb"); }, 20s)) << helper->Stderr();
  EXPECT_TRUE(WaitFor([&] { return fs::exists(rhinoScripts() + "/ombix_arvel_startup.py"); }, 20s));

  // Not signed in: the tray's automatic sign-in asks the site for a device
  // code, which the test approves as the user would on the site's page.
  ASSERT_NE(approveDeviceCode(), "") << helper->Stderr();

  // The sign-in notice wakes the update check at once (not after an hour);
  // its component pass installs both stand-ins from nginx.
  ASSERT_TRUE(logHas("checking https://127.0.0.1:" + std::to_string(nginx_->Port()) + "/cad-relay/helper/", 30s))
      << helper->Stderr() << updateLog();
  ASSERT_TRUE(logHas("installed kx 1.1.0", 60s)) << updateLog();
  auto installed = std::chrono::steady_clock::now();
  EXPECT_TRUE(logHas("installed ombix-setup 0.3.0", 30s)) << updateLog();
  // The install wakes the supervisor, which had found no host at its start.
  ASSERT_TRUE(WaitFor([&] { return !hostStarts().empty(); }, 15s)) << helper->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - installed, 15s);
  auto start = base::json::Parse(hostStarts().substr(0, hostStarts().find('\n')));
  ASSERT_TRUE(start);
  const int hostPid = (*start)["pid"].get<int>();

  // The first set-up offers the Coding tools page: the helper opens its
  // address, which works in Chromium and lists the stand-in's tools.
  json visits;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto v = Control(driverPort_).Get("/visits?after=0&wait=2000");
        if (v) visits = (*v)["visits"];
        return visits.is_array() && !visits.empty();
      },
      60s))
      << updateLog();
  std::string page = visits[0]["url"];
  EXPECT_THAT(page, ::testing::StartsWith("http://127.0.0.1:"));
  ASSERT_NE(page.find("/#"), std::string::npos) << page;
  EXPECT_TRUE(logHas("coding tools: nothing is set up by itself; opened the Coding tools page to choose", 5s));
  auto shown = Control(driverPort_).Post("/open", {{"url", page}, {"action", "none"}, {"waitText", "Stand-in Codex"}});
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->contains("error")) << shown->dump();
  EXPECT_EQ((*shown)["title"], "Ombix · Coding tools");
  std::string text = shown->value("text", "");
  EXPECT_THAT(text, HasSubstr("Stand-in Claude"));
  EXPECT_THAT(text, HasSubstr("Stand-in Codex"));

  // kx is set up with the site's coding key, which reaches the agent's own
  // file and the setup tool's environment, and no log, page or state file.
  ASSERT_TRUE(logHas("kx set up: ", 30s)) << updateLog();
  auto siteState = site_->State();
  ASSERT_TRUE(siteState && !(*siteState)["codingKeys"].empty());
  const std::string key = (*siteState)["codingKeys"][0];
  ASSERT_GE(key.size(), 8u);
  EXPECT_THAT(base::ReadFile(tmp_ / "home/.kx/agent/auth.json").value_or(""), HasSubstr(key));
  EXPECT_THAT(filesHolding(current(), key),
              ::testing::ElementsAre(current() + "/components/ombix-setup/0.3.0/runs.jsonl"));
  EXPECT_THAT(helper->Stderr(), Not(HasSubstr(key)));
  EXPECT_THAT(text, Not(HasSubstr(key)));

  // An agent message from the studio goes to the host and its answer back.
  Control relay(relay_.control);
  ASSERT_TRUE(WaitFor([&] { return base::ReadFile(current() + "/kx/input.log").value_or("").find("watch_busy") !=
                                   std::string::npos; },
                      10s));
  ASSERT_TRUE(relay.Post("/kx", {{"msg", {{"op", "session/list"}, {"id", "whole-1"}}}}));
  std::string frame;
  long long seen = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto got = relay.Get("/events?after=" + std::to_string(seen) + "&kind=message&wait=1000");
        if (!got) return false;
        for (const auto& ev : (*got)["events"]) {
          seen = ev["seq"].get<long long>();
          std::string t = ev.value("text", "");
          if (t.find("whole-1") != std::string::npos) frame = t;
        }
        return !frame.empty();
      },
      15s));
  EXPECT_EQ(frame, R"({"msg":{"id":"whole-1","op":"session/list"},"type":"kx"})");

  // The add-on task set the login item after its pass.
  EXPECT_THAT(base::ReadFile(local() + "/Ombix Registry/registry.json").value_or(""), HasSubstr("com.ombix.app"));

  // SIGTERM: the App within 3 s, the host within its 20 s; the lock is free
  // and nothing of the helper is left.
  auto term = std::chrono::steady_clock::now();
  auto ended = stop(*helper, 25s);
  ASSERT_TRUE(ended.has_value()) << helper->Stderr();
  EXPECT_EQ(*ended, 0) << helper->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - term, 23s);
  EXPECT_TRUE(lockFree());
  EXPECT_FALSE(Alive(hostPid));
  EXPECT_THAT(ombix::testing::ProcessesOf(kProgram), ::testing::IsEmpty());
  EXPECT_THAT(ombix::testing::ProcessesOf(current() + "/components"), ::testing::IsEmpty());
}

// A trial start (the updater's new version under a service manager) runs
// the App, the proof, the rename acknowledgement and the sleep watch only:
// a sign-in wakes no update check, and there is no coding set-up, add-on
// pass, login item or agent host, though a host is installed.
TEST_F(WholeProgram, ATrialStartRunsOnlyTheAppTheProofAndTheRenameAcknowledgement) {
  publishStandins();
  const std::string kx = current() + "/components/kx/1.0.0/bin";
  fs::create_directories(kx);
  fs::copy_file(KX_HOST_STANDIN, kx + "/kx-host.exe");
  ASSERT_TRUE(base::WritePrivate(kx + "/kx-host.settings.json", "{}"));
  ASSERT_TRUE(base::WritePrivate(current() + "/components/kx/current", "1.0.0\n"));
  selfupdate::State trialRecord;
  trialRecord.Status = "trial";
  trialRecord.From = "0.9.20";
  trialRecord.To = "0.9.21";
  ASSERT_TRUE(selfupdate::SaveState(current(), trialRecord));

  auto helper = startHelperTrusted(helperEnv({{"OMBIX_APP_UPDATE_TRIAL", "1"},
                                              {"OMBIX_APP_RENAMED_FROM", tmp_ / "Programs/zorbel.exe"},
                                              {"SSH_CONNECTION", kRemoteShell}}));
  ASSERT_TRUE(helper);
  const int pid = helper->Pid();
  EXPECT_TRUE(logHas("0.9.21 is listening for the CAD apps", 10s)) << updateLog();
  EXPECT_EQ(selfupdate::LoadState(current()).PID, pid) << "the proof recorded this start";
  EXPECT_TRUE(WaitFor([&] { return selfupdate::RenamedBy(current(), pid); }, 10s));
  EXPECT_TRUE(logHas("started under the new name (was " + tmp_ / "Programs/zorbel.exe)", 10s)) << updateLog();
  EXPECT_TRUE(logHas("trial start under the login item: skipping the add-on pass and update checks", 5s));

  ASSERT_NE(approveDeviceCode(), "") << helper->Stderr();
  ASSERT_TRUE(relayOnline(30s)) << helper->Stderr();
  // What a sign-in would have woken at once, given time to show.
  std::this_thread::sleep_for(3s);
  for (const auto& r : nginx_->Requests()) EXPECT_THAT(r.uri, Not(HasSubstr("/cad-relay/helper/"))) << "no check";
  EXPECT_THAT(updateLog(), Not(HasSubstr("checking ")));
  EXPECT_THAT(updateLog(), Not(HasSubstr("coding tools")));
  EXPECT_EQ(hostStarts(), "") << "no agent host";
  EXPECT_FALSE(fs::exists(sketchupPlugins())) << "no add-on pass";
  EXPECT_FALSE(fs::exists(local() + "/Ombix Registry/registry.json")) << "no login item";
  EXPECT_EQ(stop(*helper, 10s), 0) << helper->Stderr();
}

// Without a notification area the tray's items are typed on the helper's
// terminal: "Quit" ends a helper whose App could not write its bridge file,
// which until then shows why in the tray and the update log, with exit 1.
TEST_F(Home, QuitTypedOnTheTrayEndsAHelperWhoseAppCouldNotStartWithItsError) {
  fs::create_directories(current() + "/bridge.json");
  const std::string terminal = tmp_ / "terminal";
  ASSERT_EQ(::mkfifo(terminal.c_str(), 0600), 0);
  // Open for both ends, so that the helper's input stays open meanwhile.
  int typing = ::open(terminal.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(typing, 0);
  auto helper = Peer::Start({"sh", "-c", "exec \"$@\" < \"$0\"", terminal, OMBIX_APP_PROGRAM, "run"},
                            env({{"OMBIX_APP_KX", "off"}}));
  ASSERT_TRUE(helper) << helper.error().Text();
  Peer& p = **helper;
  const std::string shown = "ombix-app: tray: Ombix could not start: cannot write bridge.json for the add-ons: ";
  EXPECT_TRUE(WaitFor([&] { return p.Stderr().find(shown) != std::string::npos; }, 15s)) << p.Stderr();
  EXPECT_TRUE(WaitFor(
      [&] {
        return base::ReadFile(current() + "/update.log").value_or("").find("] could not start: cannot write bridge.json") !=
               std::string::npos;
      },
      5s));
  EXPECT_FALSE(p.Wait(1s)) << "it stays until Quit";
  const std::string typed = "Nothing here\nquit\n";
  ASSERT_EQ(::write(typing, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  auto ended = p.Wait(10s);
  ::close(typing);
  ASSERT_TRUE(ended) << p.Stderr();
  EXPECT_EQ(*ended, 1) << p.Stderr();
  EXPECT_THAT(p.Stderr(), HasSubstr("ombix-app: tray: no menu item \"Nothing here\"; type an item's title, such as Quit\n"));
}

}  // namespace
}  // namespace ombix::cmd::e2e

// The Windows program updating itself under Wine, with Windows' rule for a
// running program's file (it can be renamed aside, never deleted or
// overwritten): the Windows test builds at 0.9.21, 0.9.22 and 0.9.23
// carrying a test key, their release zips as the build packs them, signed
// and served by nginx over TLS under the relay's host, which also passes
// the relay's WebSocket to the test relay. The site is named "localhost"
// (Wine's certificate checks match DNS names only). Every program starts in
// a private mount namespace whose host CA bundle also holds the test CA:
// Wine's crypt32 builds the Windows root store, which the program's HTTPS
// fetcher and WebSocket client read, from that bundle, and the copies the
// program starts inherit the namespace. The pairing is kept in the
// prefix's Credential Manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>

#include "base/files.h"
#include "home.h"
#include "releases.h"
#include "selfupdate/state.h"
#include "wine.h"

namespace ombix::cmd::e2e {
namespace {

namespace wine = ombix::testing::wine;
using ::testing::HasSubstr;
using ombix::testing::Control;
using ombix::testing::ReleaseSite;
using ombix::testing::WaitFor;

constexpr const char kCode[] = "246802";
constexpr const char kToken[] = "wine-switch-token";
constexpr const char kCredentials[] = "HKCU\\Software\\Wine\\Credential Manager";
constexpr const char kApp[] = "ombix-app.exe";
constexpr const char kCli[] = "ombix-app-cli.exe";

// A program file of a test build, and the build's release zip.
std::string build(const std::string& version, const std::string& name) {
  return std::string(OMBIX_WINDOWS_TEST_BUILDS) + "/v" + version + "/" + name;
}
std::string releaseZip(const std::string& version) {
  return std::string(OMBIX_WINDOWS_TEST_BUILDS) + "/ombix-app-" + version + "-windows-amd64.zip";
}

std::string bytes(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

std::size_t countIn(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class WineSwitch : public Home {
 protected:
  void SetUp() override {
    Home::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    // The prefix's one user keeps its credentials from test to test.
    reg({"delete", kCredentials, "/f"});
    relay_ = relay({"--pairing-code", std::string(kCode) + "=" + kToken});
    ASSERT_TRUE(relay_.peer);
    auto s = ReleaseSite::Start(relay_.port, "", "localhost", tmp_.path());
    ASSERT_TRUE(s) << s.error().Text();
    releases_ = std::move(*s);
    ASSERT_NO_FATAL_FAILURE(seeTheTestCA());
    prog_ = tmp_ / "Programs/Ombix";
    std::filesystem::create_directories(prog_);
    install("0.9.21");
  }
  void TearDown() override {
    // The copies that the updater started are no children of the test's:
    // every Windows program of the folder goes.
    for (int round = 0; !prog_.empty() && round < 50; ++round) {
      std::vector<int> left = wine::Running(prog_, true);
      if (left.empty()) break;
      for (int p : left) ::kill(p, SIGKILL);
      std::this_thread::sleep_for(100ms);
    }
    helper_.reset();
    if (releases_) reg({"delete", kCredentials, "/f"});
    releases_.reset();
  }

  Outcome reg(const Words& args) { return run(wine::SystemProgram("reg.exe"), args); }
  // Wine does not always see a root that the bundle gained in the first
  // process after the change; the next one does. The harness's probe
  // fetches from the site through the updater's fetcher until it does, so
  // that the program's own first fetch is not that process.
  void seeTheTestCA() {
    ASSERT_TRUE(releases_->Site().Put("helper/ping.txt", "pong"));
    std::string failures;
    for (int attempt = 0; attempt < 3; ++attempt) {
      Words argv = command(wine::Program("tests/wine/wine_probe.exe"));
      argv.insert(argv.end(), {"fetch", releases_->URL("/cad-relay/helper/ping.txt")});
      auto p = Peer::Start(releases_->Trusted(argv), programEnv());
      ASSERT_TRUE(p) << p.error().Text();
      if ((*p)->Wait(60s) == 0) return;
      failures += (*p)->Stderr();
    }
    FAIL() << "the site's test CA never reached Wine's roots: " << failures;
  }
  std::string app() const { return prog_ + "/" + kApp; }
  std::string cli() const { return prog_ + "/" + kCli; }
  Env helperEnv() const { return {{"OMBIX_APP_RELAY", releases_->RelayAddress()}}; }
  selfupdate::State record() const { return selfupdate::LoadState(current()); }
  std::string relayVersion() const { return relayHelperVersion(relay_.control); }
  // The names in the program folder that begin with prefix.
  std::set<std::string> named(const std::string& prefix) const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(prog_)) {
      std::string n = e.path().filename();
      if (n.rfind(prefix, 0) == 0) out.insert(n);
    }
    return out;
  }

  void install(const std::string& version) {
    for (const char* name : {kApp, kCli}) {
      const std::string to = prog_ + "/" + name;
      std::filesystem::copy_file(build(version, name), to + ".installing",
                                 std::filesystem::copy_options::overwrite_existing);
      std::filesystem::rename(to + ".installing", to);
    }
  }
  void publish(const std::string& version) {
    auto zip = base::ReadFile(releaseZip(version));
    ASSERT_TRUE(zip) << "no release zip of " << version;
    auto published = releases_->Publish(version, *zip, OMBIX_WINDOWS_TEST_KEY);
    ASSERT_TRUE(published) << published.error().Text();
  }

  // A Windows program of the folder with args under Wine, trusting the site.
  std::unique_ptr<Peer> startTrusted(const std::string& program, const Words& args,
                                     ombix::testing::Input input = ombix::testing::Input::kNone) {
    Words argv = command(program);
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = Peer::Start(releases_->Trusted(argv), programEnv(helperEnv()), input);
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return nullptr;
    }
    return std::move(*p);
  }
  // The helper from its folder as the login item starts it.
  std::unique_ptr<Peer> startFromFolder() { return startTrusted(app(), {"run"}); }
  void pair(const std::string& code) {
    auto p = startTrusted(cli(), {"pair", code});
    ASSERT_TRUE(p);
    auto st = p->Wait(60s);
    ASSERT_TRUE(st) << "pair did not end";
    ASSERT_EQ(*st, 0) << p->Stderr();
  }
  // The windowed helper hears no Ctrl+C: it is killed, as the end of a
  // session would end it, and the test waits until it is gone.
  void kill(std::unique_ptr<Peer>& p) {
    if (!p) return;
    p->Signal(SIGKILL);
    (void)p->Wait(10s);
    p.reset();
  }
  bool noneRunning(std::chrono::milliseconds limit = 10s) const {
    return WaitFor([&] { return wine::Running(prog_, true).empty(); }, limit);
  }

  Started relay_;
  std::unique_ptr<ReleaseSite> releases_;
  std::string prog_;
  std::unique_ptr<Peer> helper_;
};

// A at 0.9.21 runs from the program folder, is paired, and the sign-in wakes
// its check: it swaps 0.9.22 in while its own file runs (that file goes
// aside under ".old-", the twin is replaced in place), starts B and ends;
// B proves itself. A second sign-in wakes B's check, which brings 0.9.23 in
// the same way. The files put aside go at the first start after their
// program ended.
TEST_F(WineSwitch, ARunningProgramsFileGoesAsideAndTwoUpdatesFollow) {
  const std::string aApp = bytes(build("0.9.21", kApp)), aCli = bytes(build("0.9.21", kCli));
  const std::string bApp = bytes(build("0.9.22", kApp)), bCli = bytes(build("0.9.22", kCli));
  const std::string cApp = bytes(build("0.9.23", kApp)), cCli = bytes(build("0.9.23", kCli));
  publish("0.9.22");
  helper_ = startFromFolder();
  ASSERT_TRUE(helper_);
  ASSERT_TRUE(waitForFile(current() + "/bridge.json", 60s)) << helper_->Stderr();
  pair(kCode);
  auto exited = helper_->Wait(120s);
  ASSERT_TRUE(exited) << "A did not end: " << helper_->Stderr() << updateLog();
  EXPECT_EQ(*exited, 0) << helper_->Stderr();
  helper_.reset();

  EXPECT_EQ(bytes(app()), bApp);
  EXPECT_EQ(bytes(cli()), bCli);
  EXPECT_EQ(bytes(app() + ".previous"), aApp);
  EXPECT_EQ(bytes(cli() + ".previous"), aCli);
  // A's running file was renamed aside, not deleted; the twin, which did
  // not run, was replaced without one.
  std::set<std::string> asideA = named(std::string(kApp) + ".old-");
  ASSERT_EQ(asideA.size(), 1u) << updateLog();
  EXPECT_EQ(bytes(prog_ + "/" + *asideA.begin()), aApp);
  EXPECT_THAT(named(std::string(kCli) + ".old-"), ::testing::IsEmpty());
  ASSERT_TRUE(WaitFor([&] { return record().Status == "ok" && record().To == "0.9.22"; }, 90s)) << updateLog();
  EXPECT_TRUE(WaitFor([&] { return relayVersion() == "0.9.22"; }, 30s));
  ASSERT_TRUE(logHas("updated from 0.9.21 to 0.9.22", 20s)) << updateLog();
  // Both files as the system spells the program's folder.
  for (const std::string& f : {app(), cli()}) {
    EXPECT_THAT(updateLog(), HasSubstr("replaced " + wine::WindowsPath(f) + " (previous kept as "));
  }
  ASSERT_THAT(wine::Running(app()), ::testing::SizeIs(1)) << "B runs from the program's own path";

  // B's check, woken by a new sign-in, brings 0.9.23 (published once the
  // check that B's proof woke has found nothing, and the new pairing is
  // stored before C starts).
  ASSERT_TRUE(logHas("up to date (0.9.22)", 30s)) << updateLog();
  publish("0.9.23");
  ASSERT_TRUE(Control(relay_.control).Post("/pairing-codes", {{"code", "224466"}, {"token", "second-token"}}));
  ASSERT_TRUE(Control(relay_.control).Post("/tokens/revoke", {{"token", kToken}}));
  pair("224466");
  ASSERT_TRUE(WaitFor([&] { return record().Status == "ok" && record().To == "0.9.23"; }, 120s)) << updateLog();
  EXPECT_EQ(record().From, "0.9.22");
  EXPECT_TRUE(WaitFor([&] { return relayVersion() == "0.9.23"; }, 30s));
  EXPECT_EQ(bytes(app()), cApp);
  EXPECT_EQ(bytes(cli()), cCli);
  EXPECT_EQ(bytes(app() + ".previous"), bApp);
  EXPECT_EQ(bytes(cli() + ".previous"), bCli);
  // A's file went once A had ended; B's file is aside now.
  std::string log = updateLog();
  EXPECT_THAT(log, HasSubstr("removed " + wine::WindowsPath(prog_ + "/" + *asideA.begin())))
      << "A's aside file was removed by a start";
  EXPECT_FALSE(base::FileExists(prog_ + "/" + *asideA.begin()));
  std::set<std::string> asideB = named(std::string(kApp) + ".old-");
  ASSERT_EQ(asideB.size(), 1u) << log;
  EXPECT_EQ(bytes(prog_ + "/" + *asideB.begin()), bApp);

  // The next start, once C has ended, removes B's aside file, and C says
  // its version.
  for (int p : wine::Running(prog_, true)) ::kill(p, SIGKILL);
  ASSERT_TRUE(noneRunning());
  helper_ = startFromFolder();
  ASSERT_TRUE(helper_);
  ASSERT_TRUE(WaitFor([&] { return countIn(updateLog(), *asideB.begin()) > countIn(log, *asideB.begin()); }, 30s))
      << updateLog() << helper_->Stderr();
  EXPECT_THAT(named(std::string(kApp) + ".old-"), ::testing::IsEmpty());
  EXPECT_TRUE(WaitFor([&] { return relayVersion() == "0.9.23"; }, 30s));
  Outcome version = run(cli(), {"version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "0.9.23\n");
  kill(helper_);
}

// The swap and the roll-back of the program folder killed at every step
// that changes it, while the file being replaced runs (as the helper's own
// does when it swaps itself), and that program ended with the swap; then
// the helper started from its folder as the login item starts it: it comes
// up on A or B every time, B proves itself, an A under the cut-short record
// clears it, the files put aside are gone, and no file of the folder goes.
TEST_F(WineSwitch, KilledAtEveryStepOfTheSwapOrTheRollBackItComesUpOnAOrB) {
  const std::string kCutShort = "the switch to 0.9.22 was cut short; staying on 0.9.21";
  const std::string aApp = bytes(build("0.9.21", kApp)), aCli = bytes(build("0.9.21", kCli));
  const std::string bApp = bytes(build("0.9.22", kApp)), bCli = bytes(build("0.9.22", kCli));
  // The program at the target, running as the swap runs: the MCP server
  // on a pipe that stays open, which changes nothing until it is asked.
  auto holder = [&] {
    auto h = startTrusted(app(), {"mcp"}, ombix::testing::Input::kPipe);
    EXPECT_TRUE(h);
    EXPECT_TRUE(h && WaitFor([&] { return !wine::Running(app()).empty(); }, 20s));
    return h;
  };
  auto drive = [&](const std::string& mode, int at) {
    Words argv = command(SWAP_DRIVER);
    argv.insert(argv.end(), {"--changes", mode, std::to_string(at), wine::WindowsPath(prog_),
                             wine::WindowsPath(current()), wine::WindowsPath(build("0.9.22", kApp)),
                             wine::WindowsPath(build("0.9.22", kCli))});
    auto p = Peer::Start(argv, programEnv());
    if (!p) return -1;
    // It ends by itself (0) or dies at the step (a kill's status).
    const int st = (*p)->Wait(60s).value_or(-1);
    if (st != 0 && st != 128 + SIGKILL) ADD_FAILURE() << "the swap driver ended with " << st << ": " << (*p)->Stderr();
    return st;
  };
  // The first run pairs this home with the relay; every later helper finds
  // the pairing in Credential Manager.
  helper_ = startFromFolder();
  ASSERT_TRUE(helper_);
  ASSERT_TRUE(waitForFile(current() + "/bridge.json", 60s)) << helper_->Stderr();
  pair(kCode);
  ASSERT_TRUE(WaitFor([&] { return relayVersion() == "0.9.21"; }, 30s));
  kill(helper_);

  int points = 0;
  for (const std::string mode : {"apply", "rollback"}) {
    bool completed = false;
    for (int at = 0; at < 100 && !completed; ++at) {
      SCOPED_TRACE(mode + ", killed before change " + std::to_string(at));
      ASSERT_TRUE(noneRunning());
      install("0.9.21");
      for (const auto& e : std::filesystem::directory_iterator(prog_)) {
        std::string n = e.path().filename();
        if (n != kApp && n != kCli) std::filesystem::remove(e.path());
      }
      ASSERT_TRUE(base::WritePrivate(prog_ + "/readme.txt", "keep"));
      ASSERT_TRUE(selfupdate::SaveState(current(), selfupdate::State{}));
      if (mode == "rollback") {
        // A swaps B in while A runs; B, running, takes it back.
        auto a = holder();
        ASSERT_EQ(drive("apply", -1), 0);
        kill(a);
        ASSERT_EQ(named(std::string(kApp) + ".old-").size(), 1u) << "A's running file went aside";
      }
      auto running = holder();
      ASSERT_TRUE(running);
      int st = drive(mode, at);
      ASSERT_TRUE(st == 0 || st == 128 + SIGKILL);
      completed = st == 0;
      ++points;
      EXPECT_FALSE(running->Wait(0ms)) << "the program at the target ended before the swap did";
      if (completed && mode == "apply") {
        EXPECT_EQ(named(std::string(kApp) + ".old-").size(), 1u) << "the running file went aside";
      }
      kill(running);

      const selfupdate::State before = record();
      const std::size_t cutShortsBefore = countIn(updateLog(), kCutShort);
      const std::string app0 = bytes(app()), cli0 = bytes(cli());
      ASSERT_TRUE(app0 == aApp || app0 == bApp) << app() << " is lost or damaged";
      ASSERT_TRUE(cli0 == aCli || cli0 == bCli) << cli() << " is lost or damaged";
      // The last run's bridge file would stand for this one's listening.
      std::filesystem::remove(current() + "/bridge.json");
      helper_ = startFromFolder();
      ASSERT_TRUE(helper_);
      if (app0 == bApp) {
        // B proves itself.
        ASSERT_TRUE(WaitFor([&] { return record().Status == "ok" && record().To == "0.9.22"; }, 60s))
            << updateLog() << helper_->Stderr();
      } else {
        ASSERT_TRUE(waitForFile(current() + "/bridge.json", 60s)) << helper_->Stderr();
        ASSERT_TRUE(WaitFor([&] { return relayVersion() == "0.9.21" && wine::Running(app()).size() == 1; }, 30s))
            << updateLog();
        const bool cutShort = (before.Status == "trial" || before.Status == "started") && before.To == "0.9.22";
        if (cutShort) {
          ASSERT_TRUE(WaitFor([&] { return record().Status.empty(); }, 20s)) << updateLog();
          EXPECT_EQ(countIn(updateLog(), kCutShort), cutShortsBefore + 1) << updateLog();
          EXPECT_EQ(bytes(cli()), aCli) << "what the record still had swapped went back";
        }
      }
      // The start removes what went aside, but for another name of the
      // file it runs from (the roll-back put that file back), which no
      // one can remove while it runs; the twin never ran.
      auto asideOnlyRunning = [&] {
        for (const std::string& n : named(std::string(kApp) + ".old-")) {
          if (bytes(prog_ + "/" + n) != bytes(app())) return false;
        }
        return true;
      };
      EXPECT_TRUE(WaitFor(asideOnlyRunning, 10s)) << "the start cleans what went aside\n" << updateLog();
      EXPECT_THAT(named(std::string(kCli) + ".old-"), ::testing::IsEmpty());
      EXPECT_EQ(bytes(prog_ + "/readme.txt"), "keep");
      kill(helper_);
    }
    EXPECT_TRUE(completed);
  }
  RecordProperty("crash_points", points);
  std::cout << "crash points: " << points << "\n";
}

}  // namespace
}  // namespace ombix::cmd::e2e

// The helper updating itself, end to end: test builds of the program at
// 0.9.21, 0.9.22 and 0.9.23 carrying a test key, nginx over TLS serving the
// signed releases under the relay's host and proxying the relay's WebSocket
// to the test relay, and every helper started in a private mount namespace
// whose system CA bundle also holds the test CA, as a release trusts any CA
// (the copies it starts inherit it). A runs from a program folder, is
// paired, and the sign-in notice wakes its check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <fmt/format.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/files.h"
#include "home.h"
#include "kxproducer.h"
#include "platform/registry.h"
#include "prefs/prefs.h"
#include "zipwriter.h"
#include "selfupdate/state.h"
#include "releases.h"

namespace ombix::cmd::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ombix::testing::Control;
using ombix::testing::ReleaseSite;
using ombix::testing::UpdateSite;
using ombix::testing::WaitFor;

constexpr const char kCode[] = "135790";
constexpr const char kToken[] = "switch-token";

std::string build(const std::string& version) { return std::string(OMBIX_TEST_BUILDS) + "/v" + version + "/ombix-app.exe"; }

std::vector<int> runningFrom(const std::string& exe) { return ombix::testing::ProcessesOf(exe); }
std::vector<int> runningUnder(const std::string& folder) { return ombix::testing::ProcessesOf(folder); }
using ombix::testing::Alive;

// Whether the process was started with the hand-off marker (its initial
// environment, which the program's own removal does not change).
bool handedOff(int pid) {
  std::string env = base::ReadFile("/proc/" + std::to_string(pid) + "/environ").value_or("");
  return env.find(std::string("OMBIX_APP_HANDED_OFF=1") + '\0') != std::string::npos;
}

// The site's hold on the files under "helper/held/": nginx asks this gate
// (its auth_request) before it serves one, and the gate answers nothing
// until it is opened, so that such a download waits for the test.
class Gate {
 public:
  Gate() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "the gate cannot listen";
    }
    port_ = ntohs(sa.sin_port);
    accepting_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) answering_.emplace_back([this, c] { answer(c); });
      }
    });
  }
  ~Gate() {
    Open();
    accepting_.request_stop();
    accepting_.join();
    answering_.clear();
    ::close(fd_);
  }
  int Port() const { return port_; }
  // Waits until a request waits at the gate.
  bool Held(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [this] { return waiting_ > 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  void answer(int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::unique_lock<std::mutex> l(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(l, [this] { return open_; });
    }
    const std::string yes = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(c, yes.data(), yes.size(), MSG_NOSIGNAL);
    ::close(c);
  }
  int fd_ = -1, port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
  std::vector<std::jthread> answering_;  // only the accepting thread adds, and it has ended before they go
  std::jthread accepting_;
};

class Switch : public Home {
 protected:
  void SetUp() override {
    Home::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    relay_ = relay({"--pairing-code", std::string(kCode) + "=" + kToken});
    ASSERT_TRUE(relay_.peer);
    auto s = ReleaseSite::Start(relay_.port, moreLocations(), "127.0.0.1", tmp_.path());
    ASSERT_TRUE(s) << s.error().Text();
    releases_ = std::move(*s);
    site_ = &releases_->Site();
    // A session bus with a Secret Service that outlives every helper of the
    // test: a helper without a pairing then waits for one, and finds it.
    auto bus = Peer::Start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, env());
    ASSERT_TRUE(bus) << bus.error().Text();
    bus_ = std::move(*bus);
    auto address = bus_->ReadLine(10s);
    ASSERT_TRUE(address) << bus_->Stderr();
    busAddress_ = *address;
    auto keyring = Peer::Start({"sh", "-c", "printf switch-keyring | gnome-keyring-daemon --unlock --components=secrets"},
                               env({{"DBUS_SESSION_BUS_ADDRESS", busAddress_}}));
    ASSERT_TRUE(keyring) << keyring.error().Text();
    auto unlocked = (*keyring)->Wait(20s);
    ASSERT_TRUE(unlocked && *unlocked == 0) << (*keyring)->Stderr();
    prog_ = tmp_ / "Programs/Ombix";
    std::filesystem::create_directories(prog_);
    install("0.9.21");
  }
  void TearDown() override {
    // The helpers that the updater started run in sessions of their own:
    // every process that runs from this program folder goes, also one that
    // another started meanwhile.
    // A set-up that failed before the folder was made leaves nothing to end.
    for (int round = 0; !prog_.empty() && round < 20; ++round) {
      std::vector<int> left = runningUnder(prog_);
      if (left.empty() && round > 0) break;
      for (int p : left) ::kill(p, SIGKILL);
      std::this_thread::sleep_for(100ms);
    }
    helper_.reset();
    site_ = nullptr;
    releases_.reset();
    bus_.reset();
  }

  // The program files the helper and its twin run from.
  std::string app() const { return prog_ + "/" + appName_; }
  std::string cli() const { return prog_ + "/" + cliName_; }
  std::string relayAddress() const { return releases_->RelayAddress(); }
  Env helperEnv() const {
    return env({{"OMBIX_APP_RELAY", relayAddress()}, {"DBUS_SESSION_BUS_ADDRESS", busAddress_}});
  }
  selfupdate::State record() const { return selfupdate::LoadState(current()); }

  void install(const std::string& version) {
    // Beside the target and renamed over it: a copy still ending may run it.
    for (const std::string& to : {app(), cli()}) {
      std::filesystem::copy_file(build(version), to + ".installing", std::filesystem::copy_options::overwrite_existing);
      std::filesystem::rename(to + ".installing", to);
    }
  }

  // argv inside a mount namespace of its own whose CA bundle trusts the site.
  Words trusted(Words argv) const { return releases_->Trusted(argv); }
  // The program from its folder as the login item starts it.
  std::unique_ptr<Peer> startFromFolder() {
    auto p = Peer::Start(trusted({app(), "run"}), helperEnv());
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return nullptr;
    }
    return std::move(*p);
  }
  void pair(const std::string& code, const Env& through = {}) {
    Env e = helperEnv();
    for (const auto& [k, v] : through) e[k] = v;
    auto p = Peer::Start(trusted({cli(), "pair", code}), e);
    ASSERT_TRUE(p) << p.error().Text();
    auto st = (*p)->Wait(30s);
    ASSERT_TRUE(st);
    ASSERT_EQ(*st, 0) << (*p)->Stderr();
  }
  // A runs unpaired, is paired, and the sign-in notice wakes its check.
  void startAAndPair() {
    helper_ = startFromFolder();
    ASSERT_TRUE(helper_);
    ASSERT_TRUE(waitForFile(current() + "/bridge.json", 20s)) << helper_->Stderr();
    pair(kCode);
  }

  // A release: a zip (written with libzip) of the two program files with
  // these bytes (the twin's own when twin is given), its signed manifest
  // naming it.
  void publish(const std::string& version, const std::string& program, bool executable = true,
               const std::string& components = "", const std::string& twin = "") {
    std::string zipPath = tmp_ / ("release-" + version + ".zip");
    int err = 0;
    zip_t* z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_TRUE(z);
    for (const char* name : {"ombix-app.exe", "ombix-app-cli.exe"}) {
      const std::string& data = std::string(name) == "ombix-app-cli.exe" && !twin.empty() ? twin : program;
      zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
      zip_int64_t i = zip_file_add(z, name, src, ZIP_FL_OVERWRITE);
      ASSERT_GE(i, 0);
      zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                       (executable ? 0100755u : 0100644u) << 16);
    }
    ASSERT_EQ(zip_close(z), 0);
    std::string zip = base::ReadFile(zipPath).value_or("");
    auto published = releases_->Publish(version, zip, OMBIX_TEST_KEY, components);
    ASSERT_TRUE(published) << published.error().Text();
  }

  std::string bytes(const std::string& path) const { return base::ReadFile(path).value_or("<missing>"); }
  std::string relayVersion() const { return relayHelperVersion(relay_.control); }

  // Once A is online, later sessions of its token are refused (1011): a
  // new version never goes online.
  void refuseLaterSessions() {
    auto online = Control(relay_.control).Get("/events?after=0&kind=paired&wait=20000");
    ASSERT_TRUE(online && online->dump().find("paired") != std::string::npos);
    ASSERT_TRUE(Control(relay_.control)
                    .Post("/tokens", {{"token", kToken},
                                      {"close", {{"code", 1011}, {"reason", "the account cannot be checked now"}}}}));
  }

  void failedStart(const std::string& program, const std::string& reason);
  // Further location blocks of the site's TLS server.
  virtual std::string moreLocations() { return ""; }

  Started relay_;
  std::unique_ptr<ReleaseSite> releases_;
  UpdateSite* site_ = nullptr;
  std::string prog_, busAddress_;
  std::string appName_ = "ombix-app.exe", cliName_ = "ombix-app-cli.exe";
  std::unique_ptr<Peer> bus_;
  std::unique_ptr<Peer> helper_;
};

TEST_F(Switch, AToB) {
  publish("0.9.22", bytes(build("0.9.22")));
  startAAndPair();
  auto exited = helper_->Wait(90s);
  ASSERT_TRUE(exited) << "A did not end: " << helper_->Stderr() << updateLog();
  EXPECT_EQ(*exited, 0) << helper_->Stderr();

  EXPECT_EQ(bytes(app()), bytes(build("0.9.22")));
  EXPECT_EQ(bytes(cli()), bytes(build("0.9.22")));
  EXPECT_EQ(bytes(app() + ".previous"), bytes(build("0.9.21")));
  EXPECT_EQ(bytes(cli() + ".previous"), bytes(build("0.9.21")));
  ASSERT_TRUE(WaitFor([&] { return record().Status == "ok"; }, 90s)) << updateLog();
  selfupdate::State s = record();
  EXPECT_EQ(s.From, "0.9.21");
  EXPECT_EQ(s.To, "0.9.22");
  EXPECT_EQ(s.Starts, 1);
  EXPECT_TRUE(s.WasOnline);
  ASSERT_TRUE(logHas("updated from 0.9.21 to 0.9.22", 20s)) << updateLog();
  std::smatch m;
  std::string log = updateLog();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(started 0\.9\.22 \(pid (\d+)\))"))) << log;
  EXPECT_EQ(s.PID, std::stoi(m[1])) << "B wrote \"started\" with its own pid";
  EXPECT_TRUE(WaitFor([&] { return relayVersion() == "0.9.22"; }, 30s));

  // The switch as the update log tells it, in order. The lines come from
  // two processes: A's "0.9.22 started" follows its start of B, and B may
  // write its own lines before or after it (A sees B listen on its socket
  // before B says so in the log); B's "updated from" follows B's listening
  // line.
  std::size_t at = 0;
  auto inOrder = [&](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      std::size_t found = log.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << log;
      if (found != std::string::npos) at = found;
    }
  };
  inOrder({std::string("[0.9.21 pid "),
           std::string("checking https://127.0.0.1:") + std::to_string(site_->Port()) + "/cad-relay/helper/",
           std::string("0.9.22 downloaded and verified (2 files)"), std::string("the helper is idle; applying 0.9.22"),
           "replaced " + app() + " (previous kept as ombix-app.exe.previous)",
           "replaced " + cli() + " (previous kept as ombix-app-cli.exe.previous)", std::string("restarting on 0.9.22"),
           std::string("started 0.9.22 (pid ")});
  EXPECT_NE(log.find("] 0.9.22 started", at), std::string::npos) << "missing, or before A started B\n" << log;
  inOrder({std::string("running 0.9.22 for the first time after an update from 0.9.21 (start 1)"),
           std::string("0.9.22 is listening for the CAD apps"), std::string("updated from 0.9.21 to 0.9.22")});
}

// A release that cannot start: A takes it back as ".failed", records why
// and skips it, and starts itself again, handed over; that start clears the
// ".failed" files.
void Switch::failedStart(const std::string& program, const std::string& reason) {
  publish("0.9.23", program);
  startAAndPair();
  auto exited = helper_->Wait(90s);
  ASSERT_TRUE(exited) << "A did not end: " << helper_->Stderr() << updateLog();
  EXPECT_EQ(*exited, 0) << helper_->Stderr();
  const int oldA = helper_->Pid();

  EXPECT_EQ(bytes(app()), bytes(build("0.9.21")));
  EXPECT_EQ(bytes(cli()), bytes(build("0.9.21")));
  selfupdate::State s = record();
  EXPECT_EQ(s.Status, "rolled_back");
  EXPECT_EQ(s.Skip, "0.9.23");
  EXPECT_THAT(s.Reason, HasSubstr(reason));
  EXPECT_THAT(updateLog(), HasSubstr("went back to 0.9.21: " + reason));
  std::vector<int> again;
  ASSERT_TRUE(WaitFor([&] { return !(again = runningFrom(app())).empty(); }, 20s)) << updateLog();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], oldA);
  EXPECT_TRUE(handedOff(again[0])) << "the old version starts again with the hand-off marker";
  EXPECT_TRUE(logHas("removed " + app() + ".failed", 20s)) << updateLog();
  EXPECT_TRUE(logHas("removed " + cli() + ".failed", 20s)) << updateLog();
}

TEST_F(Switch, AReleaseThatExitsAtOnceIsRolledBack) { failedStart(bytes(EXIT_AT_ONCE), "it exited before starting"); }

TEST_F(Switch, AReleaseThatIsNoProgramIsRolledBack) {
  failedStart("these bytes are not a program\n", "it would not start: ");
}

// C never proves itself: the relay refuses its sessions (1011), and each
// start is killed once it said "started"; the fifth start goes back to A.
TEST_F(Switch, TheFifthStartOfAVersionThatNeverProvesItselfGoesBack) {
  publish("0.9.23", bytes(build("0.9.23")));
  startAAndPair();
  ASSERT_NO_FATAL_FAILURE(refuseLaterSessions());
  auto exited = helper_->Wait(90s);
  ASSERT_TRUE(exited) << "A did not end: " << helper_->Stderr() << updateLog();
  EXPECT_EQ(*exited, 0);

  std::unique_ptr<Peer> login;
  int last = 0;
  for (int start = 1; start <= 4; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    // The pid is the one the record named when it was seen: read again, the
    // record may be between writes, and a pid of 0 would signal the test's
    // own process group.
    int pid = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
          selfupdate::State s = record();
          pid = static_cast<int>(s.PID);
          return s.Status == "started" && s.Starts == start && pid > 0 && pid != last && Alive(pid);
        },
        30s))
        << updateLog();
    last = pid;
    ::kill(last, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return !Alive(last); }, 10s));
    if (login) login->Wait(5s);
    // As the login item starts it.
    login = startFromFolder();
    ASSERT_TRUE(login);
  }
  auto fifth = login->Wait(30s);
  ASSERT_TRUE(fifth) << login->Stderr() << updateLog();
  EXPECT_EQ(*fifth, 0) << login->Stderr();
  EXPECT_THAT(updateLog(), HasSubstr("0.9.23 started 4 times without proving healthy; going back to 0.9.21"));
  EXPECT_EQ(bytes(app()), bytes(build("0.9.21")));
  EXPECT_EQ(bytes(cli()), bytes(build("0.9.21")));
  selfupdate::State s = record();
  EXPECT_EQ(s.Status, "rolled_back");
  EXPECT_EQ(s.Reason, "it did not keep running");
  std::vector<int> a;
  ASSERT_TRUE(WaitFor([&] { return !(a = runningFrom(app())).empty(); }, 20s));
  EXPECT_TRUE(handedOff(a[0]));
}

// A helper still under an older name updates, and the update brings the
// move to the current name: A's own move failed here before, so A keeps
// its name and updates to B; B keeps it while it proves itself, then
// restarts when idle, and that start moves to "ombix-app.exe". A later
// start removes the older windowed program with what its update left.
TEST_F(Switch, AnUpdateUnderAnOlderNameEndsUnderTheCurrentOne) {
  std::filesystem::remove(app());
  std::filesystem::remove(cli());
  appName_ = "ombix-arvel.exe";
  cliName_ = "ombix-arvel-cli.exe";
  install("0.9.21");
  const std::string oldTwin = bytes(build("0.9.21")) + "twin of 0.9.21";
  std::ofstream(cli(), std::ios::app) << "twin of 0.9.21";
  ASSERT_TRUE(prefs::Update(current(), [](prefs::Prefs& p) { p.RenameFailed = "0.9.21"; }));
  const std::string b = bytes(build("0.9.22")), bTwin = b + "twin of 0.9.22";
  publish("0.9.22", b, true, "", bTwin);
  const std::string newApp = prog_ + "/ombix-app.exe", newCli = prog_ + "/ombix-app-cli.exe";

  startAAndPair();
  auto exited = helper_->Wait(90s);
  ASSERT_TRUE(exited) << "A did not end: " << helper_->Stderr() << updateLog();
  EXPECT_EQ(*exited, 0) << helper_->Stderr();
  EXPECT_THAT(updateLog(), HasSubstr("keeping the name ombix-arvel.exe for now: the rename failed here before"));

  // B proves itself, restarts, and its next start moves.
  ASSERT_TRUE(logHas("; ombix-arvel.exe goes at a later start", 120s)) << updateLog();
  std::string log = updateLog();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m, std::regex(R"(\[0\.9\.22 pid (\d+)\] now running as (\S+) \(pid (\d+)\); ombix-arvel\.exe goes)")))
      << log;
  const int mover = std::stoi(m[1]), copy = std::stoi(m[3]);
  EXPECT_EQ(m[2].str(), newApp);
  std::size_t at = 0;
  for (const std::string& line :
       {std::string("keeping the name ombix-arvel.exe for now: an update of this version is still proving itself"),
        std::string("updated from 0.9.21 to 0.9.22"),
        std::string("restarting when idle to finish the move to the new names"),
        std::string("starting 0.9.22 again"), std::string("now running as " + newApp)}) {
    ASSERT_TRUE(logHas(line, 20s)) << line << "\n" << updateLog();
    std::size_t found = updateLog().find(line, at);
    EXPECT_NE(found, std::string::npos) << "out of order: " << line << "\n" << updateLog();
    if (found != std::string::npos) at = found;
  }
  EXPECT_TRUE(logHas(fmt::format("[0.9.22 pid {}] started under the new name (was {})", copy, app()), 10s));
  EXPECT_EQ(record().Status, "ok");

  EXPECT_EQ(bytes(newApp), b);
  EXPECT_EQ(bytes(newCli), bTwin) << "the twin under the current name is the release's own";
  EXPECT_EQ(bytes(cli()), oldTwin);
  {
    platform::MemoryRegistry r(local() + "/Ombix Registry/registry.json");
    auto item = r.GetValue(platform::Hive::kCurrentUser, platform::View::k64,
                           "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "com.ombix.app");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->text, "\"" + newApp + "\" run");
  }
  auto ack = base::json::Parse(bytes(current() + "/rename.json"));
  ASSERT_TRUE(ack && ack->contains("pid")) << bytes(current() + "/rename.json");
  EXPECT_EQ(static_cast<int>((*ack)["pid"].get<double>()), copy);
  EXPECT_TRUE(WaitFor([&] { return !Alive(mover); }, 10s)) << "the old process ends once the copy acknowledged";
  EXPECT_EQ(runningFrom(app()), std::vector<int>{});
  ASSERT_EQ(runningFrom(newApp), std::vector<int>{copy});
  std::string environ = bytes("/proc/" + std::to_string(copy) + "/environ");
  EXPECT_NE(environ.find("OMBIX_APP_RENAMED_FROM=" + app() + '\0'), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(app())) << "the old name goes at a later start";

  // A later start under the current name, as the login item now starts it.
  ::kill(copy, SIGTERM);
  ASSERT_TRUE(WaitFor([&] { return !Alive(copy); }, 10s));
  ASSERT_EQ(bytes(app() + ".previous"), bytes(build("0.9.21"))) << "the update kept A";
  ASSERT_TRUE(base::WritePrivate(app() + ".old-1767225600000000000", "older"));
  appName_ = "ombix-app.exe";
  helper_ = startFromFolder();
  ASSERT_TRUE(helper_);
  const std::string oldApp = prog_ + "/ombix-arvel.exe";
  EXPECT_TRUE(logHas("removed " + oldApp + " (a name before 0.9.0)", 20s)) << updateLog() << helper_->Stderr();
  EXPECT_THAT(updateLog(), HasSubstr("removed " + oldApp + ".previous (a name before 0.9.0)"));
  ASSERT_EQ(stop(*helper_, 10s), 0);
  for (const std::string gone : {"ombix-arvel.exe", "ombix-arvel.exe.previous", "ombix-arvel.exe.old-1767225600000000000"}) {
    EXPECT_FALSE(std::filesystem::exists(prog_ + "/" + gone)) << gone;
  }
  EXPECT_EQ(bytes(newApp), b);
  EXPECT_EQ(bytes(newCli), bTwin);
  EXPECT_EQ(bytes(prog_ + "/ombix-arvel-cli.exe"), oldTwin) << "the older twin stays";
}

// The swap and the roll-back killed (SIGKILL) at every step, then the
// program started from its folder as the login item starts it: it comes up
// on A or B every time, B proves itself, an A under the cut-short record
// clears it (and a later switch to B works), and no file of the folder goes.
std::size_t countIn(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The kill points of one mode, every second one from the first: the four
// runs go side by side. A window in which a kill cuts the switch short
// spans at least two neighbouring points in either mode, so every run meets
// one and shows a later switch after it.
class SwitchKilled : public Switch, public ::testing::WithParamInterface<std::tuple<std::string, int>> {};
constexpr int kKillStride = 2;

TEST_P(SwitchKilled, AtEveryStepOfTheSwapOrTheRollBackItComesUpOnAOrB) {
  const std::string mode = std::get<0>(GetParam());
  const int first = std::get<1>(GetParam());
  const std::string kCutShort = "the switch to 0.9.22 was cut short; staying on 0.9.21";
  const std::string a = bytes(build("0.9.21")), b = bytes(build("0.9.22"));
  auto drive = [&](const std::string& mode, int at) {
    auto p = Peer::Start({SWAP_DRIVER, mode, std::to_string(at), prog_, current(), build("0.9.22")});
    EXPECT_TRUE(p);
    if (!p) return -1;
    auto st = (*p)->Wait(30s);
    EXPECT_TRUE(st);
    EXPECT_TRUE(st && (*st == 0 || *st == 128 + SIGKILL)) << (*p)->Stderr();
    return st.value_or(-1);
  };
  // The first run pairs this home with the relay; every later helper finds
  // the sign-in in the Secret Service.
  startAAndPair();
  ASSERT_TRUE(WaitFor([&] { return relayVersion() == "0.9.21"; }, 20s));
  ASSERT_EQ(stop(*helper_, 5s), 0);
  helper_.reset();

  int points = 0;
  bool laterSwitch = false;
  {
    bool completed = false;
    for (int at = first; at < 200 && !completed; at += kKillStride) {
      SCOPED_TRACE(mode + ", killed before step " + std::to_string(at));
      install("0.9.21");
      for (const auto& e : std::filesystem::directory_iterator(prog_)) {
        std::string n = e.path().filename();
        if (n != "ombix-app.exe" && n != "ombix-app-cli.exe") std::filesystem::remove(e.path());
      }
      ASSERT_TRUE(base::WritePrivate(prog_ + "/readme.txt", "keep"));
      ASSERT_TRUE(selfupdate::SaveState(current(), selfupdate::State{}));
      if (mode == "rollback") {
        ASSERT_EQ(drive("apply", -1), 0);
      }
      int st = drive(mode, at);
      completed = st == 0;
      ++points;

      for (const std::string& f : {app(), cli()}) {
        std::string now = bytes(f);
        ASSERT_TRUE(now == a || now == b) << f << " is lost or damaged";
      }
      const bool onB = bytes(app()) == b;
      selfupdate::State before = record();
      const std::size_t cutShortsBefore = countIn(updateLog(), kCutShort);
      helper_ = startFromFolder();
      ASSERT_TRUE(helper_);
      if (onB) {
        ASSERT_TRUE(WaitFor([&] { return record().Status == "ok"; }, 30s)) << updateLog() << helper_->Stderr();
        EXPECT_EQ(record().To, "0.9.22");
      } else {
        ASSERT_TRUE(waitForFile(current() + "/bridge.json", 20s));
        ASSERT_TRUE(WaitFor([&] { return relayVersion() == "0.9.21" && runningFrom(app()).size() == 1; }, 20s));
        const bool cutShort = (before.Status == "trial" || before.Status == "started") && before.To == "0.9.22";
        if (cutShort) {
          ASSERT_TRUE(WaitFor([&] { return record().Status.empty(); }, 20s)) << updateLog();
          EXPECT_TRUE(WaitFor([&] { return countIn(updateLog(), kCutShort) == cutShortsBefore + 1; }, 10s))
              << updateLog();
          EXPECT_EQ(bytes(cli()), a) << "what the record still had swapped went back";
        }
        if (cutShort && !laterSwitch) {
          // A later switch to B works: a new sign-in wakes the check.
          laterSwitch = true;
          publish("0.9.22", b);
          ASSERT_TRUE(Control(relay_.control).Post("/pairing-codes", {{"code", "224466"}, {"token", "second-token"}}));
          ASSERT_TRUE(Control(relay_.control).Post("/tokens/revoke", {{"token", kToken}}));
          pair("224466");
          auto ended = helper_->Wait(60s);
          ASSERT_TRUE(ended) << updateLog();
          EXPECT_EQ(*ended, 0);
          ASSERT_TRUE(WaitFor([&] { return record().Status == "ok"; }, 60s)) << updateLog();
          EXPECT_EQ(bytes(app()), b);
          EXPECT_EQ(bytes(cli()), b);
          for (int p : runningFrom(app())) ::kill(p, SIGTERM);
          ASSERT_TRUE(WaitFor([&] { return runningFrom(app()).empty(); }, 10s));
          helper_.reset();
          (void)site_->Put("helper/latest.json", "");
          continue;
        }
      }
      EXPECT_EQ(bytes(prog_ + "/readme.txt"), "keep");
      ASSERT_TRUE(stop(*helper_, 10s).has_value());
      helper_.reset();
    }
    EXPECT_TRUE(completed);
  }
  EXPECT_TRUE(laterSwitch);
  RecordProperty("crash_points", points);
  std::cout << "crash points: " << points << "\n";
}

INSTANTIATE_TEST_SUITE_P(, SwitchKilled,
                         ::testing::Combine(::testing::Values(std::string("apply"), std::string("rollback")),
                                            ::testing::Range(0, kKillStride)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + std::to_string(std::get<1>(info.param));
                         });

// The components beside the program: the running helper's pass after its
// check, and the "update" and "version" commands of the same program.
class Components : public Switch {
 protected:
  std::string moreLocations() override {
    gate_ = std::make_unique<Gate>();
    return "    location /cad-relay/helper/held/ { auth_request /held-gate; alias {www}/helper/held/; }\n"
           "    location = /held-gate {\n"
           "      internal;\n"
           "      proxy_pass http://127.0.0.1:" + std::to_string(gate_->Port()) + ";\n"
           "      proxy_pass_request_body off;\n"
           "      proxy_set_header Content-Length \"\";\n"
           "      proxy_read_timeout 300s;\n"
           "    }\n";
  }
  void TearDown() override {
    Switch::TearDown();
    gate_.reset();
  }
  // A component's zip on the site and its manifest entry, with deltas.
  // held: the zip lies behind the gate.
  std::string component(const std::string& name, const std::string& version, const ombix::testing::Tree& tree,
                        const std::string& deltas = "", bool held = false) {
    std::vector<ombix::testing::ZipItem> items;
    for (const auto& f : tree) items.push_back(ombix::testing::ZipItem::File(f.path, f.data, f.exec));
    std::string zip = ombix::testing::MakeZip(items);
    std::string file = (held ? "held/" : "") + name + "-" + version + ".zip";
    EXPECT_TRUE(site_->Put("helper/" + file, zip));
    return "\"" + name + R"(":{"version":")" + version + R"(","artifacts":{"windows-amd64":{"url":")" +
           site_->URL("/cad-relay/helper/" + file) + R"(","sha256":")" + ombix::testing::Sha256Hex(zip) +
           R"(","size":)" + std::to_string(zip.size()) + (deltas.empty() ? "" : ",\"deltas\":[" + deltas + "]") +
           "}}}";
  }
  std::string pack(const ombix::testing::Tree& from, const ombix::testing::Tree& to, const std::string& f,
                   const std::string& t) {
    std::string p = ombix::testing::MakePack(from, to, f, t);
    std::string file = "kx-" + f + "-" + t + ".kxd";
    EXPECT_TRUE(site_->Put("helper/" + file, p));
    return R"({"from":")" + f + R"(","url":")" + site_->URL("/cad-relay/helper/" + file) + R"(","sha256":")" +
           ombix::testing::Sha256Hex(p) + R"(","size":)" + std::to_string(p.size()) + R"(,"kind":"kx-delta-1"})";
  }
  static ombix::testing::Tree kxAt(const std::string& version) {
    std::string body(3 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
    return {{"bin/kx.exe", "#!/bin/sh\nexit 0\n# " + version + "\n" + body, true}};
  }
  static ombix::testing::Tree setupAt(const std::string& version) {
    return {{"ombix-setup.exe", "#!/bin/sh\necho \"refreshed by " + version + "\"\n", true}};
  }
  // The command-line twin with args, to its end: (exit status, output).
  std::pair<int, std::string> command(const Words& args) {
    Words argv = {cli()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = Peer::Start(trusted(argv), helperEnv());
    if (!p) return {-1, p.error().Text()};
    auto st = (*p)->Wait(120s);
    return {st.value_or(-1), (*p)->Unread() + (*p)->Stderr()};
  }
  std::unique_ptr<Gate> gate_;
  std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

TEST_F(Components, TheHelpersPassThenTheCommandsThroughDeltasAndTwoAtOnce) {
  publish("0.9.21", "unused", true,
          component("kx", "1.1.0", kxAt("1.1.0")) + "," + component("ombix-setup", "0.3.0", setupAt("0.3.0")));
  startAAndPair();
  ASSERT_TRUE(logHas("installed kx 1.1.0")) << helper_->Stderr();
  ASSERT_TRUE(logHas("installed ombix-setup 0.3.0")) << updateLog();
  EXPECT_TRUE(logHas("coding tools refreshed: refreshed by 0.3.0")) << updateLog();

  auto [code, out] = command({"update"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "Up to date.\nChecking what is new...\nkx 1.1.0 is up to date\nombix-setup 0.3.0 is up to date\n");
  std::tie(code, out) = command({"version", "--all"});
  EXPECT_EQ(out, "0.9.21\nkx 1.1.0\nombix-setup 0.3.0\n");

  // Two later kx releases, each through its delta; the prune keeps one.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"1.1.0", "1.2.0"}, {"1.2.0", "1.3.0"}}) {
    publish("0.9.21", "unused", true,
            component("kx", to, kxAt(to), pack(kxAt(from), kxAt(to), from, to)) + "," +
                component("ombix-setup", "0.3.0", setupAt("0.3.0")));
    std::tie(code, out) = command({"update", "--components"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_THAT(out, HasSubstr("kx " + from + " -> " + to + " is available. Downloading 1 MB: only the change since " +
                               from + " (the whole pack is "));
    EXPECT_THAT(out, HasSubstr("kx " + from + " -> " + to + " installed\n"));
  }
  EXPECT_THAT(updateLog(), HasSubstr("] removed kx 1.1.0\n"));
  for (const auto& r : site_->Requests()) EXPECT_THAT(r.uri, Not(HasSubstr("kx-1.3.0.zip")));

  // Two commands at once for a new kx: one installs it, the other finds it.
  publish("0.9.21", "unused", true, component("kx", "1.4.0", kxAt("1.4.0")));
  std::pair<int, std::string> a, b;
  {
    std::jthread one([&] { a = command({"update", "--components"}); });
    std::jthread two([&] { b = command({"update", "--components"}); });
  }
  EXPECT_EQ(a.first, 0) << a.second;
  EXPECT_EQ(b.first, 0) << b.second;
  EXPECT_EQ(count(a.second + b.second, "kx 1.3.0 -> 1.4.0 installed\n"), 1u) << a.second << b.second;
  EXPECT_EQ(count(a.second + b.second, "kx 1.4.0 is up to date\n"), 1u) << a.second << b.second;
  EXPECT_EQ(count(updateLog(), "installed kx 1.4.0"), 1u);
}

TEST_F(Components, DownloadStoresTheReleaseAndTheFlagsUsage) {
  auto [code, out] = command({"update", "--download", "--components"});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "ombix-app: usage: --download is for the app; use ombix-app update --download, or --components alone\n");
  std::tie(code, out) = command({"update", "soon"});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "ombix-app: usage: ombix-app update [--download | --components] (not \"soon\")\n");
  std::tie(code, out) = command({"version", "--every"});
  EXPECT_EQ(code, 2);
  EXPECT_EQ(out, "usage: ombix-app version [--all]\n");

  publish("0.9.22", bytes(build("0.9.22")));
  std::tie(code, out) = command({"update", "--download"});
  EXPECT_EQ(code, 0) << out;
  const std::string stored = current() + "/updates/ombix-app-0.9.22.zip";
  EXPECT_THAT(out, HasSubstr("Version 0.9.22 is available. \nDownloading the Ombix app 0.9.22 ("));
  EXPECT_THAT(out, HasSubstr("Downloaded and verified: " + stored + "\n"));
  EXPECT_THAT(out, HasSubstr("No components are published for this system.\n"));
  EXPECT_TRUE(std::filesystem::exists(stored));

  // The helper's next check switches from that file: one download in all.
  startAAndPair();
  ASSERT_TRUE(logHas("0.9.22 downloaded and verified (2 files)", 90s)) << updateLog();
  std::size_t zips = 0;
  for (const auto& r : site_->Requests()) zips += r.uri.find("ombix-app-0.9.22.zip") != std::string::npos;
  EXPECT_EQ(zips, 1u);
}


// The running helper's own pass and an "update --components" in another
// process for the same new kx: the site holds the helper's download (so
// that its pass holds the store's install lock) until the command has
// surveyed the same kx and set out to install it. The helper installs it;
// the command, once the lock is free, finds it current.
TEST_F(Components, TheHelpersPassAndTheCommandAtOnceInstallKxOnce) {
  publish("0.9.21", "unused", true, component("kx", "1.1.0", kxAt("1.1.0"), "", true));
  startAAndPair();
  ASSERT_TRUE(gate_->Held(60s)) << "the helper's pass did not ask for kx\n" << updateLog() << helper_->Stderr();

  auto p = Peer::Start(trusted({cli(), "update", "--components"}), helperEnv());
  ASSERT_TRUE(p) << p.error().Text();
  std::string out;
  for (;;) {
    auto l = (*p)->ReadLine(60s);
    ASSERT_TRUE(l) << out << (*p)->Stderr();
    out += *l + "\n";
    if (l->rfind("kx none -> 1.1.0 is available. Downloading ", 0) == 0) break;
  }
  gate_->Open();
  auto st = (*p)->Wait(120s);
  ASSERT_TRUE(st) << out << (*p)->Stderr();
  out += restOfOutput(**p);
  EXPECT_EQ(*st, 0) << out << (*p)->Stderr();
  EXPECT_THAT(out, ::testing::MatchesRegex("Checking what is new\\.\\.\\.\n"
                                           "kx none -> 1\\.1\\.0 is available\\. Downloading [0-9]+ MB\\.\\.\\.\n"
                                           "kx 1\\.1\\.0 is up to date\n"));
  ASSERT_TRUE(logHas("installed kx 1.1.0")) << updateLog();
  EXPECT_THAT(updateLog(), HasSubstr(fmt::format("[0.9.21 pid {}] installed kx 1.1.0\n", helper_->Pid())));
  EXPECT_EQ(count(updateLog(), "installed kx"), 1u) << updateLog();
  std::size_t zips = 0;
  for (const auto& r : site_->Requests()) zips += r.uri.find("kx-1.1.0.zip") != std::string::npos;
  EXPECT_EQ(zips, 1u) << "the command downloaded kx as well";
}

// The helper's pass with a kx whose zip on the site is not the one its
// manifest names: kx is logged as not installed, and ombix-setup still
// installs and refreshes the coding tools.
TEST_F(Components, AKxThatDoesNotMatchItsManifestFailsWhileTheSetupToolInstalls) {
  std::string kx = component("kx", "1.1.0", kxAt("1.1.0"));
  std::string zip = bytes(site_->Www() + "/helper/kx-1.1.0.zip");
  zip[zip.size() / 2] = static_cast<char>(zip[zip.size() / 2] ^ 0x5a);
  ASSERT_TRUE(site_->Put("helper/kx-1.1.0.zip", zip));
  publish("0.9.21", "unused", true, kx + "," + component("ombix-setup", "0.3.0", setupAt("0.3.0")));
  startAAndPair();

  ASSERT_TRUE(logHas("installed ombix-setup 0.3.0")) << updateLog() << helper_->Stderr();
  EXPECT_TRUE(logHas("coding tools refreshed: refreshed by 0.3.0")) << updateLog();
  EXPECT_TRUE(logHas("] 1 component(s) did not install\n")) << updateLog();
  std::string log = updateLog();
  EXPECT_THAT(log, HasSubstr("] could not install kx 1.1.0: "));
  EXPECT_THAT(log, HasSubstr("the downloaded update does not match its manifest"));
  EXPECT_THAT(log, Not(HasSubstr("installed kx")));
  auto [code, out] = command({"version", "--all"});
  EXPECT_EQ(out, "0.9.21\nombix-setup 0.3.0\n");
}

// "update --components" while the helper proves a new version: B cannot
// go online (the relay refuses the token's sessions once A was online), so
// B stays "started" while the command runs from the swapped program folder.
TEST_F(Components, TheCommandWhileTheHelperProvesANewVersionInstallsNothing) {
  publish("0.9.22", bytes(build("0.9.22")));
  startAAndPair();
  ASSERT_NO_FATAL_FAILURE(refuseLaterSessions());
  auto exited = helper_->Wait(90s);
  ASSERT_TRUE(exited) << "A did not end: " << helper_->Stderr() << updateLog();
  ASSERT_TRUE(WaitFor(
      [&] {
        selfupdate::State s = record();
        return s.Status == "started" && s.To == "0.9.22" && Alive(static_cast<int>(s.PID));
      },
      30s))
      << updateLog();
  publish("0.9.22", bytes(build("0.9.22")), true, component("kx", "1.1.0", kxAt("1.1.0")));
  // B keeps dialling the relay through the same server: only the site's
  // other addresses count as asking it.
  auto asked = [&] {
    std::size_t n = 0;
    for (const auto& r : site_->Requests())
      if (!r.uri.starts_with("/cad-relay/ws")) ++n;
    return n;
  };
  const std::size_t before = asked();

  auto [code, out] = command({"update", "--components"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out,
            "The app is finishing its own update; components are checked after that. If the app is not running, "
            "open it.\n");
  EXPECT_EQ(record().Status, "started") << "B was still proving itself";
  EXPECT_EQ(asked(), before) << "the command asked the site";
  EXPECT_FALSE(std::filesystem::exists(current() + "/components/kx"));
}

}  // namespace
}  // namespace ombix::cmd::e2e

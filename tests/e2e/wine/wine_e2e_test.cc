// The harness that starts the Windows build's programs under Wine, shown on
// the probe program (tests/wine): the test's home as the program's folders,
// standard streams both ways, exit statuses, Ctrl+C and a kill, and the
// program's loopback port reached from Linux; Credential Manager as the
// user's, kept for the next process, and made to refuse; the notification
// area of a desktop on Xvfb, its icon seen on the screen and its menu
// clicked by xdotool; the updater's HTTPS fetcher reaching nginx on Linux
// through a test CA.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/files.h"
#include "base/net.h"
#include "site.h"
#include "wine.h"

namespace ombix::testing {
namespace {

using namespace std::chrono_literals;

class WineHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_ = wine::Program("tests/wine/wine_probe.exe");
    ASSERT_TRUE(base::FileExists(probe_)) << "the windows build has no probe at " << probe_;
    ASSERT_TRUE(wine::Ready()) << "no Wine prefix";
  }
  std::string home() const { return tmp_ / "home"; }
  Ran probe(const std::vector<std::string>& args) { return wine::Run(probe_, args, home(), {}, 60s); }

  TempDir tmp_;
  std::string probe_;
};

TEST_F(WineHarness, ProgramsLiveInTheTestsHome) {
  std::filesystem::create_directories(home() + "/Documents");
  Ran r = probe({"folders"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string h = wine::WindowsPath(home());
  EXPECT_EQ(r.out, "home=" + h + "\nlocal=" + h + "\\AppData\\Local\nroaming=" + h +
                       "\\AppData\\Roaming\ndocuments=" + h + "\\Documents\n");
  EXPECT_EQ(wine::LinuxPath(h + "\\Documents"), home() + "/Documents");

  // What the program writes there is the test's to read, and a second test
  // home beside it is a second program's own.
  std::filesystem::create_directories(home() + "/AppData/Local");
  ASSERT_EQ(probe({"write", "from windows"}).status, 0);
  EXPECT_EQ(base::ReadFile(home() + "/AppData/Local/probe.txt").value_or(""), "from windows");
  Ran other = wine::Run(probe_, {"folders"}, tmp_ / "other");
  EXPECT_NE(other.out.find("local=" + wine::WindowsPath(tmp_ / "other") + "\\AppData\\Local\n"), std::string::npos)
      << other.out;
}

TEST_F(WineHarness, StandardStreamsAndExitStatuses) {
  auto p = wine::Start(probe_, {"streams"}, home(), {}, Input::kPipe);
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE((*p)->Write("first line\nzweite Zeile\n"));
  EXPECT_EQ((*p)->ReadLine(30s).value_or("?"), "FIRST LINE\r");
  EXPECT_EQ((*p)->ReadLine(10s).value_or("?"), "ZWEITE ZEILE\r");
  (*p)->CloseInput();
  EXPECT_EQ((*p)->Wait(30s), 0);
  EXPECT_EQ((*p)->Stderr(), "10\r\n12\r\n");

  for (int status : {0, 1, 42, 255}) {
    EXPECT_EQ(probe({"exit", std::to_string(status)}).status, status);
  }
  Ran bad = probe({"unknown"});
  EXPECT_EQ(bad.status, 2);
}

TEST_F(WineHarness, CtrlCReachesTheProgramAndAKillEndsIt) {
  auto p = wine::Start(probe_, {"wait"}, home());
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_EQ((*p)->ReadLine(30s).value_or("?"), "waiting\r");
  (*p)->Signal(SIGINT);
  EXPECT_EQ((*p)->Wait(20s), 3) << (*p)->Stderr();

  auto q = wine::Start(probe_, {"wait"}, home());
  ASSERT_TRUE(q) << q.error().Text();
  ASSERT_EQ((*q)->ReadLine(30s).value_or("?"), "waiting\r");
  (*q)->Signal(SIGKILL);
  EXPECT_EQ((*q)->Wait(20s), 128 + SIGKILL);
  // The kept server outlives its programs: the next one starts as before.
  EXPECT_EQ(probe({"exit", "5"}).status, 5);
}

TEST_F(WineHarness, LinuxReachesTheProgramsLoopbackPort) {
  auto p = wine::Start(probe_, {"listen"}, home());
  ASSERT_TRUE(p) << p.error().Text();
  auto line = (*p)->ReadLine(30s);
  ASSERT_TRUE(line && line->rfind("port ", 0) == 0) << line.value_or("") << (*p)->Stderr();
  int port = std::stoi(line->substr(5));

  namespace net = base::net;
  net::Socket s = net::OpenStream(net::Family::kIPv4, false);
  ASSERT_EQ(net::Connect(s, net::Address::Loopback4(port)), 0) << net::ErrorText(net::LastError());
  const std::string hello = "hello from linux\n";
  ASSERT_EQ(net::Send(s, hello.data(), hello.size()), static_cast<std::ptrdiff_t>(hello.size()));
  std::string answer;
  char buf[256];
  for (std::ptrdiff_t n; (n = net::Recv(s, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  net::Close(s);
  EXPECT_EQ(answer, "got hello from linux\n");
  EXPECT_EQ((*p)->Wait(20s), 0);
}

// Wine keeps the user's generic credentials in the prefix's registry, sealed
// with a key stored beside them; a key of the wrong type makes every write
// and read fail as a Credential Manager that cannot be used (not as one that
// lacks the credential). The suites that need a refusing store do the same.
TEST_F(WineHarness, CredentialManagerKeepsACredentialForTheNextProcessAndCanBeMadeToRefuse) {
  const std::string reg = wine::SystemProgram("reg.exe");
  const std::string key = "HKCU\\Software\\Wine\\Credential Manager";
  wine::Run(reg, {"delete", key, "/f"}, home());
  EXPECT_EQ(probe({"cred-read", "Wine Probe/token"}).status, 4) << "not found";
  ASSERT_EQ(probe({"cred-write", "Wine Probe/token", "s3cret"}).status, 0);
  Ran read = probe({"cred-read", "Wine Probe/token"});
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.out, "s3cret\n");

  ASSERT_EQ(wine::Run(reg, {"add", key, "/v", "EncryptionKey", "/t", "REG_SZ", "/d", "refused", "/f"}, home()).status,
            0);
  EXPECT_EQ(probe({"cred-write", "Wine Probe/other", "x"}).status, 1);
  EXPECT_EQ(probe({"cred-read", "Wine Probe/token"}).status, 1) << "a failure, not a missing credential";
  EXPECT_EQ(wine::Run(reg, {"delete", key, "/f"}, home()).status, 0);
  EXPECT_EQ(probe({"cred-read", "Wine Probe/token"}).status, 4);
}

// Wine keeps Windows' rule for a running program's file, which the update's
// swap is built around: it can be renamed aside, never deleted or
// overwritten, and a new file can take its name at once.
TEST_F(WineHarness, ARunningProgramsFileIsRenamedAsideNeverDeletedOrOverwritten) {
  const std::string copy = tmp_ / "Programs/probe.exe";
  std::filesystem::create_directories(tmp_ / "Programs");
  std::filesystem::copy_file(probe_, copy);
  Ran r = wine::Run(copy, {"own-file"}, home());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "delete refused\noverwrite refused\nrename done\nnew written\n");
  EXPECT_EQ(base::ReadFile(copy + ".old-1").value_or(""), base::ReadFile(probe_).value_or("<none>"));
  EXPECT_EQ(base::ReadFile(copy).value_or(""), "new");
}

// Wine's system root store is the host's CA bundle (drive Z: is the host's
// root): a program started in a mount namespace whose bundle also holds the
// site's test CA trusts the site. Wine then keeps those roots in the
// prefix's registry, so the CA stays trusted in this run's prefix.
TEST_F(WineHarness, TheUpdatersFetcherReachesTheSiteThroughItsTestCA) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  auto site = UpdateSite::Start("");
  ASSERT_TRUE(site) << site.error().Text();
  ASSERT_TRUE((*site)->Put("hello.txt", "hello over tls\n"));
  const std::string bundle = tmp_ / "ca-bundle.crt";
  ASSERT_TRUE(base::WritePrivate(bundle, base::ReadFile("/etc/ssl/certs/ca-certificates.crt").value_or("") + "\n" +
                                             base::ReadFile((*site)->CAFile()).value_or("")));
  // Wine checks a certificate's DNS names only: the site by its name.
  const std::string url = "https://localhost:" + std::to_string((*site)->Port()) + "/hello.txt";
  std::vector<std::string> argv = {"unshare", "-m", "sh", "-c",
                                   "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"", bundle};
  for (const auto& w : wine::Command(probe_)) argv.push_back(w);
  argv.insert(argv.end(), {"fetch", url});
  // Wine does not always see a root that the bundle gained in the first
  // process after the change; the next one does.
  std::string failures;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto p = Peer::Start(argv, wine::Environment(home()));
    ASSERT_TRUE(p) << p.error().Text();
    auto st = (*p)->Wait(60s);
    if (st == 0) {
      EXPECT_EQ((*p)->Unread(), "hello over tls\r\n") << "the body, through the console's line ends";
      if (attempt > 0) std::cerr << "fetched at attempt " << attempt + 1 << " after: " << failures;
      return;
    }
    failures += (*p)->Stderr();
    std::this_thread::sleep_for(1s);
  }
  ADD_FAILURE() << "the site was never reached: " << failures;
}

// The screenshots go beside the run's prefix ("wine-screens"), for a person
// to look at; asked before a desktop's own prefix takes over.
std::string shotPath(const std::string& name) {
  static const std::string dir = wine::Root() + "-screens";
  std::filesystem::create_directories(dir);
  return dir + "/" + name + ".png";
}

TEST_F(WineHarness, TheTraysIconIsOnTheScreenAndItsMenuIsClicked) {
  const std::string shots[] = {shotPath("probe-tray"), shotPath("probe-tray-menu")};
  wine::Desktop desktop;
  ASSERT_FALSE(desktop.Display().empty()) << desktop.Failure();
  auto p = wine::Start(probe_, {"tray"}, home(), {{"DISPLAY", desktop.Display()}});
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_EQ((*p)->ReadLine(60s).value_or("?"), "shown\r") << (*p)->Stderr();
  auto area = desktop.Find("^Wine System Tray$");
  ASSERT_TRUE(area) << "no notification area";

  // The probe's icon is solid blue (0x2060e0): 16 x 16 of it in the area.
  auto shot = desktop.Shot();
  ASSERT_TRUE(shot);
  wine::Desktop::SavePNG(*shot, shots[0]);
  int blue = 0, left = area->x + area->width, top = area->y + area->height;
  for (int y = area->y; y < area->y + area->height; ++y) {
    for (int x = area->x; x < area->x + area->width; ++x) {
      if (shot->At(x, y) == 0x2060e0) {
        ++blue;
        left = std::min(left, x);
        top = std::min(top, y);
      }
    }
  }
  ASSERT_EQ(blue, 16 * 16);

  // A right click on the icon opens the menu; a click on its first item
  // reaches the probe.
  auto before = desktop.VisibleWindows();
  ASSERT_TRUE(desktop.Click(left + 8, top + 8, 3));
  auto menus = desktop.NewPopups(before);
  ASSERT_EQ(menus.size(), 1u) << "no menu";
  const auto& menu = menus.front();
  EXPECT_GT(menu.height, 20) << "two items";
  if (auto open = desktop.Shot()) wine::Desktop::SavePNG(*open, shots[1]);
  ASSERT_TRUE(desktop.Click(menu.x + menu.width / 2, menu.y + menu.height / 4, 1));
  EXPECT_EQ((*p)->ReadLine(20s).value_or("?"), "clicked\r");
  EXPECT_EQ((*p)->Wait(20s), 0) << (*p)->Stderr();
}

}  // namespace
}  // namespace ombix::testing

/*
 * Checks the sign-in's helper functions and the session itself without a network or the machine's
 * real registry. The pure functions get literal inputs and are compared with the whole text or
 * answer. WatchSleep runs in a thread of its own on a fake clock, and the test moves that clock
 * only while the watch sleeps. The login item's tests share a fixture with a temporary state
 * folder and a registry in memory, whose reg command can be made to fail.
 */
#include "cmd/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "platform/hostname.h"
#include "platform/regcommand.h"
#include "platform/registry.h"
#include "signin/errors.h"
#include "support.h"

namespace ombix::cmd {
namespace {

using namespace std::chrono_literals;

// The returned function owns a copy of the map, so it may outlive the argument. An absent name
// gives nullopt and a blank value comes back as it is, so a test can tell the two apart.
Lookup lookupOf(std::map<std::string, std::string> m) {
  return [m](const std::string& n) -> std::optional<std::string> {
    auto it = m.find(n);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Describe, OnlyTheAutomaticAttemptPromisesToTryAgain) {
  base::Error unreachable = base::Error::Wrap("dial", signin::ErrUnreachable);
  base::Error busy = signin::Error{"slow_down", ""}.AsError();
  // The flag decides how the text ends: with true it promises another try in two minutes, without
  // it the user is told to choose Sign in.
  for (const base::Error& e : {unreachable, busy}) {
    EXPECT_TRUE(std::string_view(describe(e, true)).ends_with("Ombix tries again in two minutes, or choose Sign in.")) << describe(e, true);
    EXPECT_TRUE(std::string_view(describe(e)).ends_with(". Choose Sign in to try again.")) << describe(e);
    EXPECT_EQ(describe(e).find("two minutes"), std::string::npos);
  }
  EXPECT_EQ(describe(unreachable), "The site could not be reached properly right now (" + unreachable.Text() +
                                       "). Choose Sign in to try again.");
  EXPECT_EQ(describe(signin::ErrCancelled), "Sign-in was cancelled in the browser. Choose Sign in to try again.");
  EXPECT_EQ(describe(signin::Error{"invalid_grant", "x"}.AsError()),
            "The sign-in link had expired. Choose Sign in to try again.");
  // An error of no known kind keeps its own text and gets no advice to try again.
  EXPECT_EQ(describe(base::Error("boom")), "Could not sign in: boom");
}

TEST(DeviceBlock, ShowsOnlyAddressesOfTheSitesOwnHost) {
  signin::DeviceCode c;
  c.UserCode = "ABCD-EFGH";
  // 601 s is just over ten minutes and shows as 11, because the minutes are rounded up; the 600 s
  // below stay 10.
  c.ExpiresIn = 601;
  c.VerificationURI = "https://ombix.com/cad/device";
  c.VerificationURIComplete = "https://ombix.com/cad/device?code=ABCD-EFGH";
  EXPECT_EQ(deviceSignInBlock("https://ombix.com", true, c),
            "Sign in to Ombix on ombix.com:\n"
            "  Open   https://ombix.com/cad/device\n"
            "  Enter  ABCD-EFGH\n"
            "  (or open https://ombix.com/cad/device?code=ABCD-EFGH)\n"
            "Account on another site? Run: ombix-app-cli.exe --origin https://chat.delvoran.com signin --device\n"
            "Waiting for you to finish. The code works for 11 minutes.");
  c.ExpiresIn = 600;
  // Each address fails for its own reason: the first names another host, the second has http where
  // the site has https. The block falls back to the site's own /cad/device, drops the slash at the
  // end of the site and leaves out the bracketed line.
  c.VerificationURI = "https://evil.example/cad/device";
  c.VerificationURIComplete = "http://ombix.com/cad/device?code=x";
  EXPECT_EQ(deviceSignInBlock("https://ombix.com/", false, c),
            "Sign in to Ombix on ombix.com:\n"
            "  Open   https://ombix.com/cad/device\n"
            "  Enter  ABCD-EFGH\n"
            "Waiting for you to finish. The code works for 10 minutes.");
  // A lifetime of 0 shows as 10 minutes. VerificationURI still names the other host here, so the
  // complete address alone passes and takes the Open line.
  c.ExpiresIn = 0;
  c.VerificationURIComplete = "http://127.0.0.1:4000/cad/device?code=x";
  EXPECT_EQ(deviceSignInBlock("http://127.0.0.1:4000", false, c),
            "Sign in to Ombix on 127.0.0.1:4000:\n"
            "  Open   http://127.0.0.1:4000/cad/device?code=x\n"
            "  Enter  ABCD-EFGH\n"
            "Waiting for you to finish. The code works for 10 minutes.");
}

// Scheme, host and port must all match the site's, while the case of the host does not matter. The
// host that merely begins with ombix.com shows why comparing the start of the text would not do.
TEST(DeviceBlock, TrustedAddresses) {
  struct Case {
    std::string site, address;
    bool want;
  } cases[] = {
      {"https://ombix.com", "https://OMBIX.com/cad/device", true},
      {"https://ombix.com", "http://ombix.com/cad/device", false},
      {"https://ombix.com", "https://ombix.com:8443/cad/device", false},
      {"https://ombix.com", "https://ombix.com.evil.example/", false},
      {"https://ombix.com", "", false},
      {"https://ombix.com", "not an address", false},
      {"http://127.0.0.1:9", "http://127.0.0.1:9/cad/device", true},
      {"http://127.0.0.1:9", "http://127.0.0.1:10/cad/device", false},
  };
  for (const Case& c : cases) EXPECT_EQ(trustedDeviceURL(c.site, c.address), c.want) << c.site << " " << c.address;
}

TEST(DeviceBlock, PrintableCodeDropsControlAndFormatCharacters) {
  EXPECT_EQ(printableCode("AB\u200bCD-\u2060EF\x07GH"), "ABCD-EFGH");
  EXPECT_EQ(printableCode("  \tK\u00e9-\u0661\u0662 \n"), "K\u00e9-\u0661\u0662");
  // The literal is in two pieces because a hex escape takes every hex digit after it: in one
  // piece, the B would become part of the escape.
  EXPECT_EQ(printableCode("A\xff" "B"), "AB");
}

TEST(Chooser, OneCommandPerSite) {
  EXPECT_EQ(chooserLineFor("ombix-app-cli.exe", true),
            "Where is your account? Run one of:  ombix-app-cli.exe --origin https://ombix.com signin --device   |   "
            "ombix-app-cli.exe --origin https://chat.delvoran.com signin --device");
  EXPECT_EQ(otherSite("https://chat.delvoran.com/"), "https://ombix.com");
}

TEST(ComputerName, TheEnvironmentUnlessBlank) {
  EXPECT_EQ(computerName(lookupOf({{"COMPUTERNAME", "  DESK-7 \t"}})), "DESK-7");
  std::string host = platform::HostName();
  // The fallback is the host name without a ".local" ending, which is six characters long.
  if (host.ends_with(".local")) host.resize(host.size() - 6);
  EXPECT_EQ(computerName(lookupOf({{"COMPUTERNAME", "   "}})), host);
  EXPECT_FALSE(host.empty());
}

TEST(NeedsSignIn, UnrecognizedOnlyAfterHalfAnHour) {
  auto t0 = base::WallClock::now();
  EXPECT_TRUE(NeedsSignIn("needs_pairing", t0, t0));
  // The half hour counts from since, the moment the state began. needs_pairing asks at once, and
  // online does not ask however long it lasts.
  EXPECT_FALSE(NeedsSignIn("unrecognized", t0, t0 + 29min));
  EXPECT_TRUE(NeedsSignIn("unrecognized", t0, t0 + 31min));
  EXPECT_FALSE(NeedsSignIn("online", t0, t0 + 31min));
}

TEST(WatchSleep, AJumpOfTheWallClockIsOneWakeAndTicksAreNone) {
  base::FakeClock clock;
  session s;
  s.clock = &clock;
  std::mutex mu;
  std::vector<std::string> lines;
  s.logTo = [&](const std::string& l) {
    // The watch's thread writes these lines, hence the lock; the comparison at the end needs none,
    // as the thread has been joined by then.
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(l);
  };
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::jthread watch([&] { s.WatchSleep(ctx); });
  // One tick: the watch sleeps, the clock moves 15 s, the watch sleeps again.
  auto begun = [&](std::size_t n) {
    // Waits at most 1000 times 5 ms, about 5 s, so a watch that stopped sleeping fails the test
    // and does not hang it.
    for (int i = 0; i < 1000 && clock.Sleeps().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return clock.Sleeps().size();
  };
  std::size_t sleeps = 1;
  auto tick = [&] {
    // The clock may move only once the watch is asleep; moved earlier, the 15 s would pass before
    // the sleep began and would not end it.
    ASSERT_GE(begun(sleeps), sleeps);
    clock.Advance(15s);
    ++sleeps;
    ASSERT_GE(begun(sleeps), sleeps);
  };
  for (int i = 0; i < 4; ++i) tick();
  // The 60 s come on top of the next tick's 15 s and must give one line. The tick after that shows
  // that the wake is not reported twice.
  clock.JumpWall(60s);
  tick();
  tick();
  ctx->Cancel();
  watch.join();
  EXPECT_EQ(lines, std::vector<std::string>{"woke from sleep; reconnecting"});
}

// The login item with "reg" on a registry in memory.
struct LoginItemSession : ::testing::Test {
  ombix::testing::TempDir home;
  // Must stay below home, whose path it reads: members are initialised in the order of their
  // declaration.
  base::Result<std::string> root = home.path();
  platform::MemoryRegistry reg;
  std::atomic<bool> broken{false};
  session s;
  void SetUp() override {
    ASSERT_TRUE(root);
    s.dir = *root;
    s.target = [] { return base::Result<std::string>(std::string("/opt/ombix/ombix-app.exe")); };
    s.logTo = [](const std::string&) {};
    // Stands in for the reg program: the session's arguments act on the registry in memory, and a
    // failure becomes an error with the exit status and the trimmed error text.
    s.loginItems.Run = [this](const std::string&, const std::vector<std::string>& args) -> base::Status {
      if (broken) return base::Error("reg: exit status 1: ERROR: Access is denied.");
      platform::RegAnswer a = platform::RunReg(reg, args);
      if (a.ExitCode == 0) return base::Ok();
      return base::Error("reg: exit status 1: " + base::TrimSpace(a.Stderr));
    };
  }
  // Reads the folder again each time, so the tests see what was saved and not what the session
  // remembers.
  std::string pref() { return prefs::Load(*root)->Autostart; }
};

TEST_F(LoginItemSession, StartSetsOnOnceAndRespectsOff) {
  s.Autostart();
  EXPECT_TRUE(s.AutostartOn());
  EXPECT_EQ(pref(), "on");
  ASSERT_TRUE(s.SetAutostart(false));
  EXPECT_EQ(pref(), "off");
  EXPECT_FALSE(s.AutostartOn());
  // A second start finds the saved "off" and must not register the item again.
  s.Autostart();
  EXPECT_FALSE(s.AutostartOn());
  ASSERT_TRUE(s.SetAutostart(true));
  EXPECT_EQ(pref(), "on");
  EXPECT_TRUE(s.AutostartOn());
}

TEST_F(LoginItemSession, ABrokenRegKeepsThePreference) {
  ASSERT_TRUE(s.SetAutostart(true));
  broken = true;
  // The removal fails, so the whole call must fail, with both the login item and the saved choice
  // still on.
  EXPECT_FALSE(s.SetAutostart(false));
  EXPECT_FALSE(s.loginItems.Off());
  EXPECT_EQ(pref(), "on");
  broken = false;
  EXPECT_TRUE(s.AutostartOn());
}

TEST_F(LoginItemSession, OffRacedWithTheStartEndsOff) {
  for (int i = 0; i < 50; ++i) {
    // Without a saved choice the start behaves as on a first run and wants to switch the item on,
    // which is what makes it race with the off.
    ASSERT_TRUE(prefs::Update(*root, [](prefs::Prefs& p) { p.Autostart.clear(); }));
    std::jthread start([&] { s.Autostart(); });
    // Either order must end off: if the start goes first, this call undoes it; if this call goes
    // first, the start finds "off" saved and leaves it.
    ASSERT_TRUE(s.SetAutostart(false));
    start.join();
    ASSERT_EQ(pref(), "off") << "round " << i;
    ASSERT_FALSE(s.AutostartOn()) << "round " << i;
  }
}

}  // namespace
}  // namespace ombix::cmd

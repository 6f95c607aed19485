/*
 * Checks the tray's text functions, the limit on asking whether AutoCAD runs, and the whole menu,
 * with the desktop replaced by recorders, registries in memory and a fake clock. The menu tests
 * share one fixture: Run works on a thread of its own while the test thread sends notices and
 * clicks and reads the items back. State reaches the menu in two ways, pushed by a notice or read
 * from a shared snapshot when a tick is drawn, and time moves only when a test advances it. What
 * comes from another thread must be waited for before it is checked.
 */
#include "cmd/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "link/link.h"
#include "origin/origin.h"
#include "platform/regcommand.h"
#include "platform/registry.h"
#include "prefs/prefs.h"
#include "signin/errors.h"
#include "recordingasker.h"
#include "support.h"

namespace ombix::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The renderings the tray must produce, kept as text files beside the tests.
void expectGolden(const std::string& name, const std::string& rendered) {
  auto want = ombix::testing::Golden("src/cmd/testdata/tray/" + name + ".txt", rendered);
  // ASSERT leaves only this helper, not the test that called it; it is there so that want is not
  // read when the file could not be had.
  ASSERT_TRUE(want) << want.error().Text();
  EXPECT_EQ(rendered, *want) << "the rendering differs from " << name << ".txt";
}

// Polls done every 5 ms of real time, because it waits for other threads and the fake clock does
// not move by itself. The deadline is looked at only after a failed check, so done runs at least
// once; it may run many times and must not change what it tests.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The account is used only when both email and host are known: offline without an email gives
// "Offline; reconnecting", and online without a host gives the plain state text. States such as
// needs_pairing ignore an account that is there, and an unknown state gives an empty line.
TEST(StatusLine, ComposesTheAccountOnlyForSignedInStates) {
  struct Case {
    std::string state, email, host, want;
  };
  const std::string secrets = "The saved sign-in cannot be read from Credential Manager right now; retrying";
  for (const Case& c : std::vector<Case>{
           {"online", "a@b.c", "site.example", "Signed in as a@b.c on site.example"},
           {"offline", "a@b.c", "site.example", "Signed in as a@b.c on site.example \u00b7 offline"},
           {"connecting", "a@b.c", "site.example", "Signed in as a@b.c on site.example \u00b7 connecting"},
           {"offline", "", "site.example", "Offline; reconnecting"},
           {"online", "a@b.c", "", "Connected to your Ombix account"},
           {"needs_pairing", "a@b.c", "site.example",
            "Not signed in \u00b7 \u0648\u0627\u0631\u062f \u0646\u0634\u062f\u0647\u200c\u0627\u06cc\u062f"},
           {"secrets_unavailable", "a@b.c", "site.example", secrets},
           {"replaced", "", "", "Another copy of Ombix took this computer's connection; trying again in a few minutes"},
           {"unrecognized", "a@b.c", "h", "The platform does not recognise this computer: sign in again"},
           {"no_such_state", "a@b.c", "h", ""},
       }) {
    EXPECT_EQ(statusLine(c.state, c.email, c.host), c.want) << c.state << " " << c.email;
  }
}

// An address must match the site in scheme as well as host: in the last case the plain address
// names site.example but over http, so it is refused like the foreign one.
TEST(DevicePage, OffersOnlyAPageOnTheSigningSite) {
  const std::string site = "https://site.example";
  struct Case {
    std::string complete, plain, offered, place;
  };
  for (const Case& c : std::vector<Case>{
           // Both trusted: the complete address, which carries the code.
           {"https://site.example/cad/device?code=AB", "https://site.example/cad/device",
            "https://site.example/cad/device?code=AB", "site.example/cad/device"},
           // Only the plain one trusted.
           {"https://evil.example/cad/device?code=AB", "https://site.example/activate", "https://site.example/activate",
            "site.example/activate"},
           // Only the complete one trusted.
           {"https://site.example/go?c=1", "https://evil.example/cad/device", "https://site.example/go?c=1",
            "site.example/go"},
           // Neither: the site's own page, never the other host.
           {"https://evil.example/x?c=1", "http://site.example/cad/device", "", "site.example/cad/device"},
       }) {
    signin::DeviceCode code;
    code.UserCode = "ABCD-EFGH";
    code.VerificationURIComplete = c.complete;
    code.VerificationURI = c.plain;
    // The two functions differ when no address is accepted: offeredDevicePage then gives an empty
    // string, while devicePage falls back to the site's own /cad/device, which is what place holds
    // in the last case.
    EXPECT_EQ(offeredDevicePage(site, code), c.offered) << c.complete;
    EXPECT_EQ(hostAndPath(devicePage(site, code)), c.place) << c.complete;
  }
  EXPECT_EQ(hostAndPath("not an address"), "not an address");
}

TEST(AcadWatch, AsksTheTaskListAtMostOnceIn15Seconds) {
  base::FakeClock clock;
  int asked = 0;
  acadWatch w;
  w.clock = &clock;
  // Answers yes on odd calls and no on even ones, so the result itself shows whether a stored
  // answer or a new one came back.
  w.ask = [&] { return ++asked % 2 == 1; };
  EXPECT_FALSE(w.Running());  // not installed: never asked
  EXPECT_EQ(asked, 0);
  w.detected = true;
  EXPECT_TRUE(w.Running());
  // Exactly 15 s after the question the stored yes still counts and asked stays 1. One second
  // later, at 16 s, the question is put again and the second call answers no.
  clock.Advance(15s);
  EXPECT_TRUE(w.Running());
  EXPECT_EQ(asked, 1);
  clock.Advance(1s);
  EXPECT_FALSE(w.Running());
  EXPECT_EQ(asked, 2);
}

using ombix::testing::RecordingAsker;

// A tray around a state the test sets, with a session on a temporary
// folder (no App behind it) and the login item over a registry in memory.
class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    // root_ is dereferenced from here on, so a failed temporary folder has to end the set-up
    // first.
    ASSERT_TRUE(root_);
    s_ = std::make_shared<session>(nullptr, *root_);
    s_->clock = &clock_;
    s_->logTo = [this](const std::string& l) { log(l); };
    s_->lookup = [](const std::string&) { return std::nullopt; };
    s_->target = [] { return base::Result<std::string>(std::string("/opt/ombix/ombix-app.exe")); };
    // Login item commands run against reg_ in memory. A non-zero exit becomes an error carrying
    // the trimmed error output, in the same form as the one brokenReg_ gives, so the tray meets
    // both kinds of failure alike.
    s_->loginItems.Run = [this](const std::string&, const std::vector<std::string>& args) -> base::Status {
      if (brokenReg_) return base::Error("reg: exit status 1: ERROR: Access is denied.");
      platform::RegAnswer a = platform::RunReg(reg_, args);
      if (a.ExitCode == 0) return base::Ok();
      return base::Error("reg: exit status 1: " + base::TrimSpace(a.Stderr));
    };
    u_.asker = asker_;
    u_.clock = &clock_;
    u_.registry = &theme_;
    u_.echo = [this](const std::string& l) { log(l); };
    u_.copy = [this](const std::string& t) { log("copied " + t); };
    u_.open = [this](const std::string& url) -> base::Status {
      log("opened " + url);
      return base::Ok();
    };
    u_.autocadDetected = [] { return true; };
    u_.autocadRunning = [this] { return acadRuns_.load(); };
    u_.dir = *root_;
    u_.version = "0.9.21";
    // Knows the one component kx in the test's own folder; any other question gets an empty
    // string, which means not installed. The lock is needed because a test changes kx_ while the
    // tray is running.
    u_.componentVersion = [this](const std::string& dir, const std::string& component) {
      std::lock_guard<std::mutex> l(mu_);
      return dir == *root_ && component == "kx" ? kx_ : std::string();
    };
    u_.onReady = [this] { ready_.Fire(); };
    u_.afterTick = [this] { tickCount_++; };
    app_.Status = [this] {
      std::lock_guard<std::mutex> l(mu_);
      return snap_;
    };
    // Gives the present fake time as the start of the link's state, so however far a test advances
    // the clock, no state looks as if it had lasted.
    app_.LinkSince = [this] { return std::make_pair(clock_.Now(), std::string()); };
    app_.Resume = [this] { log("resume"); };
    app_.Kick = [this] { log("kick"); };
    app_.Pair = [this](const base::ContextPtr&, const std::string& code) -> base::Status {
      log("pair " + code);
      return base::Ok();
    };
  }
  // Ends Run before the folder goes and before the members are destroyed. Leaving the join to
  // run_'s destructor would not do: logs_, snap_ and mu_ are declared after run_ and so are
  // destroyed before it, while the tray's callbacks still use them. Tests that never started the
  // tray, or joined it themselves, skip this.
  void TearDown() override {
    if (run_.joinable()) {
      ctx_->Cancel();
      run_.join();
    }
    // With an error code remove_all reports a failure instead of throwing, so a file still held
    // open does not fail the test.
    std::error_code ec;
    if (root_) std::filesystem::remove_all(*root_, ec);
  }

  void start(TrayUpdater upd = {}) {
    // upd is captured by value because start returns while Run is still using it. The quit
    // function counts its calls and then cancels ctx_, so quits_ tells an end by the Quit item
    // from an end by the context.
    run_ = std::jthread([this, upd] { u_.Run(ctx_, app_, s_, upd, [this] { quits_++; ctx_->Cancel(); }); });
    // Until onReady has fired the items may not exist yet, and a test that went on could ask for
    // one too early.
    ASSERT_TRUE(ready_.WaitFor(10s));
  }
  // One 2 s tick, waited for until the loop drew it.
  void tickOnce() {
    // The ticker and the icon's re-read sleep on the same clock.
    ASSERT_GE(clock_.WaitForSleepers(2), 2);
    // Read before the clock moves: a count taken after Advance might already include the new tick,
    // and the wait would then be for another that never comes.
    int before = ticks();
    clock_.Advance(2s);
    ASSERT_TRUE(eventually([&] { return ticks() > before; }));
  }
  int ticks() { return tickCount_.load(); }
  // Replaces the whole link state, so apps and AutoCAD values left out go back to none and "off".
  // Nothing is drawn by this; the menu follows when a tick reads the snapshot, unlike OnState,
  // which tells the tray directly.
  void setState(const std::string& state, std::vector<std::string> apps = {}, std::string acad = "off") {
    std::lock_guard<std::mutex> l(mu_);
    snap_.State = state;
    snap_.Apps.clear();
    for (auto& a : apps) snap_.Apps.push_back(hub::AppInfo{.App = a, .AppVersion = "", .Platform = "windows"});
    snap_.AutoCAD = acad;
  }
  // The click is only queued here. Its effect comes later from the tray's loop, so a test waits
  // for a log line, a dialog or a mark before checking.
  void click(const std::string& n) { u_.tray().Click(u_.item(n)); }
  void log(const std::string& l) {
    std::lock_guard<std::mutex> g(mu_);
    logs_.push_back(l);
  }
  // Returns a copy, so that a test can walk through the lines while other threads go on adding to
  // logs_.
  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> g(mu_);
    return logs_;
  }
  // Compares whole lines and is also satisfied by an old one. A test that needs a second "kick"
  // must therefore count the lines instead.
  bool logged(const std::string& line) {
    return eventually([&] {
      auto l = logs();
      return std::find(l.begin(), l.end(), line) != l.end();
    });
  }
  std::string render() { return u_.tray().Render(); }

  base::Result<std::string> root_ = base::MakeTempDir("tray");
  base::FakeClock clock_;
  platform::MemoryRegistry reg_, theme_;
  // Atomic because the test thread flips them while the tray's threads read them.
  std::atomic<bool> brokenReg_{false}, acadRuns_{false};
  std::shared_ptr<RecordingAsker> asker_ = std::make_shared<RecordingAsker>();
  std::shared_ptr<session> s_;
  TrayApp app_;
  ui u_;
  base::ContextPtr ctx_ = base::Context::WithCancel(base::Context::Background());
  base::Signal ready_;
  std::jthread run_;
  std::atomic<int> quits_{0}, tickCount_{0};
  std::mutex mu_;
  app::Snapshot snap_;
  std::string kx_;
  std::vector<std::string> logs_;
};


TEST_F(Tray, FirstDrawingShowsBothSignItemsUntilTheFirstTick) {
  u_.OnState("needs_pairing", "no token");  // before the menu: only kept
  start();
  EXPECT_EQ(u_.tray().Tooltip(), kTrayTooltip);
  EXPECT_FALSE(u_.tray().Icon().empty());
  EXPECT_EQ(u_.item("5")->Tooltip(), "Connect this computer to your Ombix account in the browser");
  EXPECT_EQ(u_.item("7")->Tooltip(), "Sign in on another Ombix site: " + origin::Host(origin::kOmbixSite) + " or " +
                                         origin::Host(origin::kDelvoranSite));
  // Drawn before the clock has moved, so this is the menu from the start and the kept notice
  // alone, without any tick.
  expectGolden("first", render());

  setState("needs_pairing");
  tickOnce();
  expectGolden("needs-pairing", render());
  // The tick's automatic sign-in found no hint: the chooser, which opens
  // nothing without the Coding tools page.
  EXPECT_TRUE(s_->chooserShown);
}

TEST_F(Tray, TheTickDrawsTheAccountAndTheConnectedApps) {
  // The status line takes its account from the saved preferences: the email as it stands and the
  // host out of the origin, here site.example.
  ASSERT_TRUE(prefs::Update(*root_, [](prefs::Prefs& p) {
    p.Email = "ana@example.com";
    p.Origin = "https://site.example";
  }));
  start();
  setState("online", {"sketchup", "rhino"});
  tickOnce();
  EXPECT_EQ(u_.item("1")->Title(), "Signed in as ana@example.com on site.example");
  EXPECT_EQ(u_.item("2")->Title(), "Connected: sketchup, rhino");
  EXPECT_FALSE(u_.item("5")->Visible());
  EXPECT_TRUE(u_.item("11")->Visible());

  // A waiting AutoCAD bridge is only worth a hint while AutoCAD runs.
  setState("offline", {}, "waiting");
  tickOnce();
  EXPECT_EQ(u_.item("1")->Title(), "Signed in as ana@example.com on site.example \u00b7 offline");
  EXPECT_EQ(u_.item("2")->Title(), "No CAD app connected");
  acadRuns_ = true;
  clock_.Advance(12s);  // the task list was asked at the last tick, 14 s ago now
  tickOnce();
  EXPECT_EQ(u_.item("2")->Title(), "No CAD app connected");
  // With the start at 0 s, the second tick at 4 s got a no. The jump and the tick after it reach
  // 18 s, 14 s later, so the stored no still holds although AutoCAD now runs. This tick comes at
  // 20 s, 16 s after the question, and asks again.
  tickOnce();
  EXPECT_EQ(u_.item("2")->Title(), "No CAD app connected \u00b7 AutoCAD: type ARVEL");
  // The terminal saw each new status line once.
  auto l = logs();
  EXPECT_EQ(std::count(l.begin(), l.end(), "tray: Signed in as ana@example.com on site.example"), 1);
}

TEST_F(Tray, ADeviceCodeIsShownCopiedOfferedAndClearedOnline) {
  u_.OnState("connecting", "");
  start();
  signin::DeviceCode code;
  code.UserCode = "WDJB-MJHT";
  code.VerificationURI = "https://site.example/cad/device";
  code.VerificationURIComplete = "https://site.example/cad/device?user_code=WDJB-MJHT";
  // The question whether to open the page is answered with yes, which leads to the "opened" line
  // below.
  asker_->yes = true;
  u_.ShowDeviceCode("https://site.example", false, code);
  // Compared with no tick and no wait, so ShowDeviceCode must have drawn the line by the time it
  // returns.
  expectGolden("device-code", render());
  ASSERT_TRUE(asker_->waitFor(1));
  EXPECT_THAT(asker_->seen(), ElementsAre("ask|Ombix|To sign in, enter the code WDJB-MJHT (copied) at "
                                          "https://site.example/cad/device?user_code=WDJB-MJHT. Open that page now?"));
  EXPECT_TRUE(logged("copied WDJB-MJHT"));
  EXPECT_TRUE(logged("opened https://site.example/cad/device?user_code=WDJB-MJHT"));

  // A code from another host: the line and a click name the site's own page.
  code.VerificationURI = "https://elsewhere.example/device";
  code.VerificationURIComplete = "https://elsewhere.example/device?c=1";
  u_.ShowDeviceCode("https://site.example", false, code);
  EXPECT_EQ(u_.item("3")->Title(), "Sign-in code WDJB-MJHT (copied): enter it at site.example/cad/device");
  ASSERT_TRUE(asker_->waitFor(2));
  // With no acceptable address there is nothing to offer, so the dialog is a plain notice instead
  // of a question. The item still works, since it uses the fallback page.
  EXPECT_EQ(asker_->seen()[1],
            "tell|Ombix|To sign in, enter the code WDJB-MJHT (copied) on the sign-in page of your Ombix site.");
  click("3");
  EXPECT_TRUE(logged("opened https://site.example/cad/device"));
  // Looks through everything recorded, opened pages, copied text and terminal lines alike, so the
  // foreign host may not turn up in any of them.
  for (const auto& line : logs()) EXPECT_THAT(line, ::testing::Not(HasSubstr("elsewhere")));

  // The notice alone has to hide the code; no tick runs in this test.
  u_.OnState("online", "");
  EXPECT_FALSE(u_.item("3")->Visible());
}

TEST_F(Tray, AFatalTextOutlastsLaterStatesAndIsQuoted) {
  u_.ShowError("Ombix could not start: listen: address in use");
  start();
  EXPECT_EQ(u_.item("1")->Title(), "Ombix could not start: listen: address in use");
  // Sends the new state by both ways, the notice and the snapshot read at a tick, since either
  // could overwrite the fatal text.
  u_.OnState("online", "");
  setState("online");
  tickOnce();
  expectGolden("fatal", render());
  u_.Show(app_, s_.get());
  ASSERT_TRUE(asker_->waitFor(1));
  EXPECT_EQ(asker_->seen()[0],
            "tell|Ombix|Ombix is already running: its icon is in the notification area. Ombix could not start: "
            "listen: address in use");
}

TEST_F(Tray, AlreadyRunningNoticeQuotesTheStatusLine) {
  ASSERT_TRUE(prefs::Update(*root_, [](prefs::Prefs& p) {
    p.Email = "ana@example.com";
    p.Origin = "https://site.example";
  }));
  setState("connecting");
  // The dialog must be finished when Show returns, as the check below does not wait. The tray is
  // never started here; state and account come from app_ and the session alone.
  u_.Show(app_, s_.get());  // before the menu exists, too
  EXPECT_THAT(asker_->seen(), ElementsAre("tell|Ombix|Ombix is already running: its icon is in the notification "
                                          "area. Signed in as ana@example.com on site.example \u00b7 connecting"));
}

TEST_F(Tray, AddonLinesUpdateLineAndVersionLine) {
  std::vector<prefs::Addon> lines;
  // Thirteen lines with odd numbers for sketchup and even ones for rhino, so the rendering covers
  // a long list with both apps in it.
  for (int i = 1; i <= 13; ++i) {
    lines.push_back({i % 2 ? "sketchup" : "rhino", "", "installed", "Add-on line " + std::to_string(i)});
  }
  u_.ShowAddons(lines);  // before the menu: drawn once it exists
  start();
  EXPECT_EQ(u_.item("14")->Title(), "Ombix 0.9.21 \u00b7 kx not installed");
  expectGolden("addons-twelve", render());
  u_.ShowAddons({});
  expectGolden("addons-none", render());
  // A list that is not empty but names no CAD app, which is a different case from the empty list
  // above.
  u_.ShowAddons({{"coding", "", "installed", "Coding tools are set up"}});
  expectGolden("addons-no-cad", render());

  u_.ShowUpdate("Ombix 0.9.22 is ready: it installs when Arvel Studio is not drawing");
  EXPECT_TRUE(u_.item("15")->Visible());
  EXPECT_EQ(u_.item("15")->Title(), "Ombix 0.9.22 is ready: it installs when Arvel Studio is not drawing");
  u_.ShowUpdate("");
  EXPECT_FALSE(u_.item("15")->Visible());
  // The version line follows the component store at the next redraw.
  {
    std::lock_guard<std::mutex> l(mu_);
    kx_ = "2.4.0";
  }
  // The update line is already hidden; the empty text is sent again only to cause a redraw, in
  // which the version is asked for anew and 2.4.0 is found.
  u_.ShowUpdate("");
  EXPECT_EQ(u_.item("14")->Title(), "Ombix 0.9.21 \u00b7 kx 2.4.0");
}

TEST_F(Tray, QuickClicksRunOnTheLoop) {
  int closed = 0;
  u_.page.Open = [] { return base::Result<std::string>(std::string("http://127.0.0.1:5000/")); };
  u_.page.Close = [&] { closed++; };
  std::atomic<bool> autoOn{false}, autoBroken{false}, holdOff{false};
  TrayUpdater upd;
  // What the tray is told is the preference and the hold together, so the mark can be off while
  // autoOn is true. That difference is what the later steps test.
  upd.AutoOn = [&] { return autoOn.load() && !holdOff.load(); };
  upd.SetAuto = [&](bool on) -> base::Status {
    if (autoBroken) return base::Error("cannot write");
    autoOn = on;
    return base::Ok();
  };
  start(upd);
  EXPECT_TRUE(u_.item("6")->Enabled());
  EXPECT_FALSE(u_.item("16")->Enabled());  // no manual check without its owner

  click("9");
  ASSERT_TRUE(logged("kick"));
  auto l = logs();
  auto resume = std::find(l.begin(), l.end(), "resume");
  // A missing "resume" fails here too: find then gives the end of the list, whose index is larger
  // than that of "kick".
  EXPECT_LT(resume - l.begin(), std::find(l.begin(), l.end(), "kick") - l.begin());

  click("7");
  EXPECT_TRUE(logged("opened http://127.0.0.1:5000/"));

  // Start at login: flips with the login item; a broken reg says why and
  // keeps the mark.
  EXPECT_FALSE(u_.item("13")->Checked());
  // The mark may change only after the registry command has succeeded, so the test waits for it
  // and then asks the session whether the login item agrees.
  click("13");
  ASSERT_TRUE(eventually([&] { return u_.item("13")->Checked(); }));
  EXPECT_TRUE(s_->AutostartOn());
  brokenReg_ = true;
  click("13");
  ASSERT_TRUE(asker_->waitFor(1));
  EXPECT_THAT(asker_->seen()[0], HasSubstr("tell|Ombix|Could not change the login item: reg: exit status 1"));
  EXPECT_TRUE(u_.item("13")->Checked());
  brokenReg_ = false;

  // Update automatically: a failed switch keeps its mark without a word.
  click("17");
  ASSERT_TRUE(eventually([&] { return u_.item("17")->Checked(); }));
  autoBroken = true;
  click("17");
  click("9");  // the loop has handled the click before this one
  ASSERT_TRUE(eventually([&] {
    auto all = logs();
    // One "kick" is left from the first click on item 9, so the second marks this click. Clicks
    // are handled in order, which means the failed switch before it is over.
    return std::count(all.begin(), all.end(), "kick") == 2;
  }));
  EXPECT_TRUE(u_.item("17")->Checked());
  // The one dialog is that of the login item; the failed update switch added none.
  EXPECT_EQ(asker_->seen().size(), 1u);
  // The "AUTOUPDATE" switch holds updates off whatever the preference says:
  // the mark shows that at the next tick, and a click turns the preference
  // on while the mark stays off.
  autoBroken = false;
  holdOff = true;
  tickOnce();
  EXPECT_FALSE(u_.item("17")->Checked());
  click("17");
  click("9");
  ASSERT_TRUE(eventually([&] {
    auto all = logs();
    return std::count(all.begin(), all.end(), "kick") == 3;
  }));
  // autoOn was already true when the hold began. The click goes by the mark, which was off, and so
  // asks for on; had it flipped the stored preference instead, autoOn would be false now.
  EXPECT_TRUE(autoOn.load());
  EXPECT_FALSE(u_.item("17")->Checked());
  holdOff = false;

  // Quit: the page's server first, the quit function once, Run returns.
  click("20");
  // A second Quit may arrive while the first is being carried out; it must neither call the quit
  // function nor close the page again.
  click("20");
  // Joining first makes both counts final, and TearDown then finds nothing left to join.
  run_.join();
  EXPECT_EQ(quits_.load(), 1);
  EXPECT_EQ(closed, 1);
}

TEST_F(Tray, TheLoginItemMarkIsReadAgainOnceTheStartRegisteredIt) {
  start();
  EXPECT_FALSE(u_.item("13")->Checked());
  s_->Autostart();  // the start-up's registration, later than the menu
  // The clock stands still in this test, so no tick can redraw the mark; this call has to bring
  // the new reading about.
  u_.AutostartRegistered();
  EXPECT_TRUE(eventually([&] { return u_.item("13")->Checked(); }));
}

TEST_F(Tray, PairingPromptRedeemsTheCodeOrDoesNothing) {
  start();
  click("18.1");  // cancelled
  ASSERT_TRUE(asker_->waitFor(1));
  EXPECT_EQ(asker_->seen()[0],
            "prompt|Ombix|Enter the six-digit code from Arvel Studio in your browser (Arvel Studio \u203a Get a "
            "pairing code).");
  asker_->answer("123456");
  click("18.1");
  // Three entries are expected: the cancelled prompt, the second prompt and the success notice.
  // Had the cancelled prompt led to a message, the notice would not be at index 2.
  ASSERT_TRUE(asker_->waitFor(3));
  EXPECT_EQ(asker_->seen()[2], "tell|Ombix|Paired. Ombix now runs in the notification area; open your CAD app.");
  auto l = logs();
  // Exactly one call shows that the cancelled prompt never reached Pair.
  EXPECT_EQ(std::count(l.begin(), l.end(), "pair 123456"), 1);
}

TEST_F(Tray, SignOutAnsweredNoLeavesEverythingAsItWas) {
  ASSERT_TRUE(prefs::Update(*root_, [](prefs::Prefs& p) {
    p.Email = "ana@example.com";
    p.Origin = "https://site.example";
  }));
  start();
  // The asker's yes has not been set, so the question counts as answered with no.
  click("11");
  ASSERT_TRUE(asker_->waitFor(1));
  EXPECT_THAT(asker_->seen()[0], HasSubstr("ask|Ombix|Sign this computer out of your Ombix account?"));
  // A later click still has to work, which shows that the declined question did not hold up the
  // loop.
  click("9");
  ASSERT_TRUE(logged("kick"));
  EXPECT_EQ(prefs::Load(*root_)->Email, "ana@example.com");
  EXPECT_EQ(asker_->seen().size(), 1u);
}

TEST_F(Tray, TheEndOfTheHelpersContextEndsRunAndItsDialogs) {
  start();
  ctx_->Cancel();
  // The join is itself the check: if Run did not return after the cancel, the test would hang
  // here. The count below then shows that the quit function belongs to the Quit item and is not
  // called when the context ends.
  run_.join();
  EXPECT_EQ(quits_.load(), 0);
}

}  // namespace
}  // namespace ombix::cmd

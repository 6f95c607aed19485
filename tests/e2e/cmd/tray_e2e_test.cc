// The tray's menu in this process with the real session and App against the
// fake site, the test relay and Chromium (through xdg-open and BROWSER), the
// dialogs answered by a recording asker: signing in and out, the pairing
// prompt, cancelled sign-ins, reconnecting, the studio, the connected apps
// and quitting.
#include <gmock/gmock.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "cmd/helper.h"
#include "cmd/session.h"
#include "cmd/tray.h"
#include "env/env.h"
#include "fakesite.h"
#include "browserhome.h"
#include "home.h"
#include "platform/registry.h"
#include "recordingasker.h"
#include "store/folders.h"

namespace ombix::cmd::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = base::json::Value;
using ombix::testing::Control;
using ombix::testing::FakeSite;
using ombix::testing::RecordingAsker;

// Polls every 20 ms and tests the condition before the deadline, so it runs at least once even
// with a zero limit. True means only that the condition held at one moment; a caller that needs it
// to stay so must wait and look again.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The App and the tray run on two threads of this process and share one cancellable context, while
// the test body clicks from its own thread. What passes between them goes through atomics, the
// signal, or strings guarded by mu_.
class TrayClicks : public BrowserHome {
 protected:
  void SetUp() override {
    Home::SetUp();
    ASSERT_NE(driver_, nullptr);
    // The relay starts before the site because the site is given the relay's address and control
    // port.
    relay_ = relay({"--pairing-code", "123456"});
    ASSERT_TRUE(relay_.peer);
    auto s = FakeSite::Start({"--relay-url", relayURL(relay_.port), "--relay-control", std::to_string(relay_.control)});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    site_ = std::move(*s);
    ASSERT_TRUE(browser().Post("/plan", {{"action", "allow"}}));
    // This process reads its folders as the program does, from this home,
    // and opens addresses in the driven Chromium.
    for (const auto& [k, v] : env()) {
      // OMBIX_ names are kept out of the process environment; the scoped lookup below answers for
      // the ones these tests need.
      if (!k.starts_with("OMBIX_")) ::setenv(k.c_str(), v.c_str(), 1);
    }
    ::setenv("BROWSER", (ombix::testing::PeersDir() + "/browser/browser.sh").c_str(), 1);
    ::setenv("OMBIX_TEST_BROWSER_CONTROL", std::to_string(driverPort_).c_str(), 1);
    // The lookup reads origin_ on each call, so a test chooses its site by setting origin_ before
    // startTray. Left empty, the name gets no value here and the run has no site.
    lookup_ = std::make_unique<env::ScopedLookup>([this](const std::string& n) -> std::optional<std::string> {
      std::lock_guard<std::mutex> l(mu_);
      if (n == "OMBIX_APP_ORIGIN" && !origin_.empty()) return origin_;
      if (n == "OMBIX_APP_RELAY") return relayURL(relay_.port);
      if (n == "OMBIX_APP_AUTOCAD" || n == "OMBIX_APP_MODELS" || n == "OMBIX_APP_MATERIALS") return "off";
      return std::nullopt;
    });
  }

  // The App, the session and the tray of one run, as the helper joins them.
  void startTray() {
    // Callbacks are set before either thread starts, and the tray starts only once the App reports
    // ready. On return the menu can be clicked.
    auto dir = store::DefaultDir();
    ASSERT_TRUE(dir);
    app::Options o = optionsIn(*dir);
    o.Port = ombix::testing::FreePort();
    o.Asker = asker_;
    o.AutoCAD = nullptr;
    // u_ is dereferenced when a state arrives, not now, so the tray object must outlive the App's
    // thread; TearDown joins that thread before it resets u_.
    o.OnState = [this](const std::string& state, const std::string& reason) { u_->OnState(state, reason); };
    auto core = app::New(std::move(o));
    ASSERT_TRUE(core) << core.error().Text();
    core_ = *core;
    s_ = std::make_shared<session>(core_, *dir);
    // The session's own lookup finds nothing for any name, so it gets no setting that way from the
    // machine running the test.
    s_->lookup = [](const std::string&) { return std::nullopt; };
    s_->logTo = [this](const std::string& l) { log("session: " + l); };
    s_->onDevice = [this](const std::string& site, bool d, const signin::DeviceCode& c) { u_->ShowDeviceCode(site, d, c); };
    u_->asker = asker_;
    u_->clock = &clock_;
    u_->registry = &theme_;
    u_->dir = *dir;
    u_->version = "0.9.21";
    u_->autocadDetected = [] { return false; };
    u_->echo = [this](const std::string& l) { log(l); };
    u_->onReady = [this] { ready_.Fire(); };
    u_->afterTick = [this] { ticks_++; };
    // Stands in for the real page: it counts the calls and hands back an address on the fake site,
    // which the tests then look for among the browser's visits.
    u_->page.Open = [this]() -> base::Result<std::string> {
      pageOpened_++;
      return site_->Base() + "/coding-tools";
    };
    appTask_ = std::jthread([this] { (void)core_->Run(ctx_); });
    ASSERT_TRUE(core_->Ready().WaitFor(15s));
    run_ = std::jthread([this] {
      // The quit callback cancels the context that both Run calls hold, so one Quit ends the App
      // as well as the tray.
      u_->Run(ctx_, trayAppOf(core_), s_, {}, [this] {
        quits_++;
        ctx_->Cancel();
      });
    });
    ASSERT_TRUE(ready_.WaitFor(15s));
  }

  // Order matters: cancel, join both threads, then release the tray, the session and the App.
  // Releasing first would leave running threads with callbacks into freed objects.
  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard<std::mutex> l(mu_);
      for (const auto& line : logs_) std::cerr << "logged: " << line << "\n";
    }
    ctx_->Cancel();
    // A test that quits has already joined run_, and joining a thread twice throws, hence the
    // check.
    if (run_.joinable()) run_.join();
    if (appTask_.joinable()) appTask_.join();
    u_.reset();
    s_.reset();
    core_.reset();
    lookup_.reset();
    (void)browser().Post("/close", json::object());
  }

  Control relayCtl() { return Control(relay_.control); }
  // Items are found by id. In these tests 1 is the status line, 5 signs in, 8 opens the studio, 9
  // reconnects, 11 signs out and 20 quits.
  void click(const std::string& n) { u_->tray().Click(u_->item(n)); }
  void log(const std::string& l) {
    std::lock_guard<std::mutex> g(mu_);
    logs_.push_back(l);
  }
  // Moves the fake clock by one 2 s step and returns once the tray has handled it. Both sleepers
  // must be waiting first, or the advance could come before a sleep begins and wake nothing. The
  // count is read before advancing so that a quick tick is not missed.
  void tick() {
    ASSERT_GE(clock_.WaitForSleepers(2), 2);
    int before = ticks_;
    clock_.Advance(2s);
    ASSERT_TRUE(eventually([&] { return ticks_ > before; }));
  }
  // Counts the relay's connections of kind "session"; -1 means the relay could not be asked, which
  // keeps a failed request apart from zero sessions.
  int sessions() {
    auto all = relayCtl().Get("/connections");
    if (!all) return -1;
    int n = 0;
    for (const auto& c : (*all)["connections"]) n += c["kind"] == "session";
    return n;
  }
  bool online() {
    auto st = relayCtl().Get("/state");
    return st && (*st)["online"] == true;
  }
  // The addresses the browser visited after the first n.
  std::vector<std::string> visitsAfter(int n) {
    // The request asks the driver to wait up to 20 s for a visit, so callers need no polling. A
    // failed request gives an empty list, which fails their size checks.
    auto v = browser().Get("/visits?after=" + std::to_string(n) + "&wait=20000");
    std::vector<std::string> urls;
    if (v) {
      for (const auto& visit : (*v)["visits"]) urls.push_back(visit["url"].get<std::string>());
    }
    return urls;
  }
  int visits() {
    auto st = browser().Get("/state");
    return st ? (*st)["visits"].get<int>() : -1;
  }
  // Reads site_, so it must not be called after a test has reset the site.
  std::string host() { return "127.0.0.1:" + std::to_string(site_->Port()); }

  Started relay_;
  std::unique_ptr<FakeSite> site_;
  // Guards logs_, which is appended to from callbacks, and the lookup's reads of origin_.
  std::mutex mu_;
  std::string origin_;
  std::vector<std::string> logs_;
  std::unique_ptr<env::ScopedLookup> lookup_;
  std::shared_ptr<RecordingAsker> asker_ = std::make_shared<RecordingAsker>();
  base::FakeClock clock_;
  platform::MemoryRegistry theme_;
  base::ContextPtr ctx_ = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<app::App> core_;
  std::shared_ptr<session> s_;
  std::unique_ptr<ui> u_ = std::make_unique<ui>();
  base::Signal ready_;
  std::jthread appTask_, run_;
  // Raised in callbacks during the run and read by the test body, hence atomic.
  std::atomic<int> quits_{0}, ticks_{0}, pageOpened_{0};
};

TEST_F(TrayClicks, SignInWithoutAHintOpensTheChooserAgainAndAgain) {
  ASSERT_TRUE(browser().Post("/plan", {{"action", "none"}}));
  startTray();
  int before = visits();
  click("5");
  ASSERT_THAT(visitsAfter(before), ElementsAre(site_->Base() + "/coding-tools"));
  click("5");
  // The count shows that the second click asked for the page again instead of being ignored.
  ASSERT_TRUE(eventually([&] { return pageOpened_ == 2; }));
  auto reqs = site_->Requests();
  ASSERT_TRUE(reqs);
  for (const auto& r : *reqs) EXPECT_THAT(r.dump(), ::testing::Not(HasSubstr("/api/cad/oauth"))) << "no sign-in without a site";
  EXPECT_TRUE(asker_->seen().empty());
}

TEST_F(TrayClicks, SignInReconnectStudioSignOutAndQuit) {
  origin_ = site_->Base();
  startTray();
  click("5");
  ASSERT_TRUE(eventually([&] { return online(); })) << "the browser sign-in reached the relay";
  std::string status = "Signed in as user@example.com on " + host();
  ASSERT_TRUE(eventually([&] { return u_->item("1")->Title() == status; })) << u_->item("1")->Title();

  // Two stand-in add-ins, in the hub's order.
  Started sketchup = addin("sketchup");
  // Each add-in must be connected before the next one starts; otherwise their order in the golden
  // menu could vary between runs.
  ASSERT_TRUE(sketchup.peer && addinConnected(sketchup.control));
  Started rhino = addin("rhino");
  ASSERT_TRUE(rhino.peer && addinConnected(rhino.control));
  tick();
  // The site's port differs between runs, so the host and port become HOST before the comparison
  // with the golden file.
  std::string drawn = std::regex_replace(u_->tray().Render(), std::regex(host()), "HOST");
  auto want = ombix::testing::Golden("tests/e2e/cmd/testdata/tray-online-two-addins.txt", drawn);
  ASSERT_TRUE(want) << want.error().Text();
  EXPECT_EQ(drawn, *want);

  // A second start's notice quotes the status line.
  u_->Show(trayAppOf(core_), s_.get());
  ASSERT_TRUE(asker_->waitFor(1));
  EXPECT_EQ(asker_->seen()[0], "tell|Ombix|Ombix is already running: its icon is in the notification area. " + status);

  // Reconnect: one new connection.
  int before = sessions();
  click("9");
  ASSERT_TRUE(eventually([&] { return sessions() == before + 1 && online(); }));
  // Reaching before + 1 does not rule out a further connection, so the count is read again after a
  // pause: from 1 it must go to 2 and stay there.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sessions(), before + 1);

  ASSERT_TRUE(browser().Post("/plan", {{"action", "none"}}));
  int seen = visits();
  click("8");
  EXPECT_THAT(visitsAfter(seen), ElementsAre(site_->Base() + "/cad"));

  // Sign out: No leaves all as it was; Yes with the site down signs out
  // here and says that the site could not withdraw it.
  click("11");
  ASSERT_TRUE(asker_->waitFor(2));
  EXPECT_THAT(asker_->seen()[1], HasSubstr("ask|Ombix|Sign this computer out"));
  // A wrongly started sign-out gets time to show before the checks that nothing changed.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(prefs::Load(current())->Email, "user@example.com");
  EXPECT_TRUE(online());
  asker_->yes = true;
  // Copied now because the next line destroys the site that host() reads, and the expected notice
  // still names it.
  std::string siteHost = host();
  site_.reset();
  click("11");
  // Four dialogs by now: the already-running notice, the question answered No, the question
  // answered Yes, and the notice checked at index 3.
  ASSERT_TRUE(asker_->waitFor(4));
  EXPECT_EQ(asker_->seen()[3], "tell|Ombix|Signed out on this computer, but " + siteHost +
                                   " could not be reached to withdraw its sign-in. To be sure, disconnect this "
                                   "computer in Arvel Studio \u203a Connected computers.");
  EXPECT_EQ(prefs::Load(current())->Email, "");

  // Quit ends the run's context once, and Run.
  click("20");
  click("20");
  // Joining first makes the count final: after Run has returned, a late second quit can no longer
  // raise it.
  run_.join();
  EXPECT_TRUE(ctx_->IsDone());
  EXPECT_EQ(quits_.load(), 1);
}

TEST_F(TrayClicks, ASiteWithoutHelperSignInOpensThePairingPrompt) {
  origin_ = site_->Base();
  ASSERT_TRUE(site_->Endpoint("probe", {{"status", 404}}));
  // The answer is queued before the click, so the prompt finds it as soon as it opens.
  asker_->answer("123456");
  startTray();
  click("5");
  ASSERT_TRUE(asker_->waitFor(2));
  EXPECT_THAT(asker_->seen(),
              ElementsAre("prompt|Ombix|Enter the six-digit code from Arvel Studio in your browser (Arvel Studio "
                          "\u203a Get a pairing code).",
                          "tell|Ombix|Paired. Ombix now runs in the notification area; open your CAD app."));
  EXPECT_TRUE(eventually([&] { return online(); }));
  auto st = relayCtl().Get("/state");
  ASSERT_TRUE(st);
  EXPECT_TRUE((*st)["codes"].empty()) << "the code was redeemed";
}

TEST_F(TrayClicks, ACancelledSignInSaysSoUnlessASecondOneCancelledIt) {
  origin_ = site_->Base();
  // Replaces the "allow" plan from SetUp, so the browser refuses this sign-in.
  ASSERT_TRUE(browser().Post("/plan", {{"action", "deny"}}));
  startTray();
  click("5");
  ASSERT_TRUE(asker_->waitFor(1));
  EXPECT_EQ(asker_->seen()[0], "tell|Ombix|Sign-in was cancelled in the browser. Choose Sign in to try again.");

  // The browser only looks; a second click replaces the waiting sign-in,
  // which ends without a word, and quitting ends the second the same way.
  ASSERT_TRUE(browser().Post("/plan", {{"action", "none"}}));
  int before = visits();
  click("5");
  ASSERT_EQ(visitsAfter(before).size(), 1u);
  click("5");
  // Skips the visit of the first waiting sign-in, so the one address left belongs to the second
  // click.
  ASSERT_EQ(visitsAfter(before + 1).size(), 1u);
  // Three sign-ins have started by now: the denied one and the two waiting ones. The lock is
  // needed because the session may still be logging.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(mu_);
    return std::count_if(logs_.begin(), logs_.end(),
                         [](const std::string& l) { return l.starts_with("session: signing in on "); }) == 3;
  }));
  // Gives the replaced sign-in time to show a notice if it wrongly would; the dialog count must
  // still be 1 at the end.
  std::this_thread::sleep_for(500ms);
  click("20");
  run_.join();
  EXPECT_EQ(asker_->seen().size(), 1u);
  EXPECT_EQ(prefs::Load(current())->Email, "");
}

}  // namespace
}  // namespace ombix::cmd::e2e

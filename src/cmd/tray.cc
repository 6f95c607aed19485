/*
 * Draws the tray's menu and carries out what its items ask for. Clicks and ticks only put a name
 * in a queue; one loop takes them out in order and hands them to handle, which moves questions and
 * messages to tasks so that an open box does not hold up the menu. States, errors, codes and
 * add-on lines may arrive before the menu exists: they are stored under mu and drawn once ready_
 * is set. Run blocks until the tray ends, then cancels the context and waits for the threads and
 * tasks.
 */
#include "cmd/tray.h"

#include <cstdio>
#include <thread>
#include <tuple>

#include "autocad/bundle.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/autocadsetup.h"
#include "cmd/status.h"
#include "cmd/trayicon.h"
#include "cmd/updater.h"
#include "cmd/versioncommand.h"
#include "link/link.h"
#include "ombix/version.h"
#include "origin/origin.h"
#include "platform/dialogs.h"
#include "signin/errors.h"

namespace ombix::cmd {

// For online, connecting and offline these texts show only when the e-mail or the site is not
// known; otherwise statusLine names the account.
const std::map<std::string, std::string> stateTexts = {
    {link::kStateOnline, "Connected to your Ombix account"},
    {link::kStateConnecting, "Connecting\u2026"},
    {link::kStateOffline, "Offline; reconnecting"},
    {link::kStateNeedsPairing, "Not signed in \u00b7 \u0648\u0627\u0631\u062f \u0646\u0634\u062f\u0647\u200c\u0627\u06cc\u062f"},
    {link::kStateReplaced, "Another copy of Ombix took this computer's connection; trying again in a few minutes"},
    {link::kStateUnavailable, "The platform cannot check this account right now; retrying"},
    {link::kStateUnrecognized, "The platform does not recognise this computer: sign in again"},
    {link::kStateSecretsUnavailable,
     std::string("The saved sign-in cannot be read from ") + kSecretStoreName + " right now; retrying"},
};

const base::Error& trayErrUnsupported() {
  // Taken on first use: a copy made while the program's globals are built
  // could run before the sign-in's own error exists.
  static const base::Error copy = signin::ErrUnsupported;
  return copy;
}

namespace {

// An unknown state gives an empty text, which setStatusLocked puts in the menu but does not write
// to the terminal.
std::string stateText(const std::string& state) {
  auto it = stateTexts.find(state);
  return it == stateTexts.end() ? "" : it->second;
}

bool signedInState(const std::string& state) {
  return state == link::kStateOnline || state == link::kStateConnecting || state == link::kStateOffline;
}

// The add-on names that count as a CAD program. When a pass finds none of them, renderAddonsLocked
// hides the items that make sense only with one.
bool isCADApp(const std::string& app) {
  return app == "sketchup" || app == "rhino" || app == "autocad" || app == "revit";
}

constexpr char kPairQuestion[] =
    "Enter the six-digit code from Arvel Studio in your browser (Arvel Studio \u203a Get a pairing code).";
constexpr char kSignOutQuestion[] =
    "Sign this computer out of your Ombix account? Your coding tools keep working; Ombix stops keeping them up "
    "to date until you sign in again.";

}  // namespace

// The account is named only in a signed-in state and with both e-mail and host known. A state such
// as unrecognized shows its own text even when both are saved, so the trouble is not hidden behind
// "Signed in".
std::string statusLine(const std::string& state, const std::string& email, const std::string& host) {
  if (!email.empty() && !host.empty() && signedInState(state)) {
    std::string line = "Signed in as " + email + " on " + host;
    if (state == link::kStateOffline) line += " \u00b7 offline";
    if (state == link::kStateConnecting) line += " \u00b7 connecting";
    return line;
  }
  return stateText(state);
}

// The complete address comes first because it already carries the code. Empty means that neither
// address belongs to the site: ShowDeviceCode then offers no page to open, and devicePage builds
// an address from the site.
std::string offeredDevicePage(const std::string& site, const signin::DeviceCode& code) {
  if (trustedDeviceURL(site, code.VerificationURIComplete)) return code.VerificationURIComplete;
  if (trustedDeviceURL(site, code.VerificationURI)) return code.VerificationURI;
  return "";
}

std::string devicePage(const std::string& site, const signin::DeviceCode& code) {
  std::string page = offeredDevicePage(site, code);
  if (!page.empty()) return page;
  // The site's own page is the last resort. Slashes at its end are dropped first, so that exactly
  // one stands before "cad".
  std::string base = site;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/cad/device";
}

std::string hostAndPath(const std::string& address) {
  auto parts = base::SplitURL(address, base::kURLAnyScheme | base::kURLPathAsIs | base::kURLAllowSpace);
  // An address that cannot be split is shown as it stands, so the menu line is not left without
  // one.
  if (!parts) return address;
  std::string out = parts->port.empty() ? parts->host : parts->host + ":" + parts->port;
  if (parts->hasPath) out += parts->path;
  return out;
}

TrayApp trayAppOf(const std::shared_ptr<app::App>& app) {
  // The App's own callbacks reach the tray, so the tray holds the App only
  // weakly.
  std::weak_ptr<app::App> weak = app;
  // Each function locks the weak pointer for the length of one call. Once the App is gone, Status
  // gives an empty snapshot, LinkSince a zero time, Pair an error, and Resume and Kick do nothing.
  TrayApp t;
  t.Status = [weak] {
    auto a = weak.lock();
    return a ? a->Status() : app::Snapshot{};
  };
  t.LinkSince = [weak] {
    auto a = weak.lock();
    return a ? a->LinkSince() : std::make_pair(base::WallClock::time_point{}, std::string());
  };
  t.Pair = [weak](const base::ContextPtr& ctx, const std::string& code) -> base::Status {
    auto a = weak.lock();
    if (!a) return base::Error("the helper is stopping");
    return a->Pair(ctx, code);
  };
  t.Resume = [weak] {
    if (auto a = weak.lock()) a->Resume();
  };
  t.Kick = [weak] {
    if (auto a = weak.lock()) a->Kick();
  };
  return t;
}

// The updater is held strongly, unlike the App: it lives at least as long as these functions do.
TrayUpdater trayUpdaterOf(const std::shared_ptr<updater>& up) {
  TrayUpdater t;
  t.CheckNow = [up](const base::ContextPtr& ctx) { return up->CheckNow(ctx); };
  t.SetAuto = [up](bool on) { return up->SetAuto(on); };
  t.AutoOn = [up] { return up->AutoOn(); };
  t.OnChooseCoding = [up](std::function<void()> open) { up->onChooseCoding(std::move(open)); };
  return t;
}

std::shared_ptr<ui> newUI(const std::string& dir) {
  auto u = std::make_shared<ui>();
  u->asker = confirm::ForOS();
  u->dir = dir;
  u->version = kVersion;
  u->componentVersion = [](const std::string& folder, const std::string& component) {
    auto [kx, setup] = componentVersions(folder);
    // Any name other than "kx" gets the second version, that of setup.
    return component == "kx" ? kx : setup;
  };
  return u;
}

// Keeps an answer for kAcadAskEvery, so that the ticks do not ask each time; an empty at means it
// was never asked. The steady clock keeps a change of the wall clock from stretching that pause.
// There is no lock, as the loop's tick is the one caller.
bool acadWatch::Running() {
  if (!detected) return false;
  base::SteadyClock::time_point now = clock->Steady();
  if (!at || now - *at > kAcadAskEvery) {
    running = ask ? ask() : false;
    at = now;
  }
  return running;
}

// The menu's items by their number in the menu ("10.13" is the 13th item of
// item 10's sub-menu).
struct ui::Items {
  std::map<std::string, platform::TrayItem*> byNumber;
};

// The context exists from the start, so that a notice or a code question that comes before Run has
// one to wait on. Run later puts its own in this place.
ui::ui() : items_(std::make_unique<Items>()) { ctx = base::Context::WithCancel(base::Context::Background()); }

ui::~ui() {
  // Cancel has to come before Wait: a task may sit in an open question that ends only with its
  // context.
  ctx->Cancel();
  tasks_.Wait();
}

// Null for an unknown number. ready fills the map before the loop starts and nothing changes it
// afterwards, so it is read without a lock.
platform::TrayItem* ui::item(const std::string& number) {
  auto it = items_->byNumber.find(number);
  return it == items_->byNumber.end() ? nullptr : it->second;
}

// ---- the notices ----

void ui::setStatusLocked(const std::string& line) {
  status->SetTitle(line);
  // Ticks bring the same line again and again: the title is set each time, the terminal gets only
  // a change. A line that comes back counts as one, so online, offline, online writes three lines.
  if (line == shownStatus_ || line.empty()) return;
  shownStatus_ = line;
  // The terminal shows what the tray would: each new status line once.
  if (echo) {
    echo("tray: " + line);
  } else {
    std::fprintf(stderr, "ombix-app: tray: %s\n", line.c_str());
  }
}

// Runs the session's Account while mu is held, so code holding a lock that Account needs must not
// wait for mu, or the two threads would block each other.
std::pair<std::string, std::string> ui::accountLocked() {
  if (!account) return {"", ""};
  return account();
}

void ui::OnState(const std::string& state, const std::string& reason) {
  std::lock_guard<std::mutex> l(mu);
  last = state;
  why = reason;
  // Before the menu exists the state is only kept, and ready draws it. A text from ShowError holds
  // the status line whatever the link reports later; ready and tick look at it first too.
  if (!ready_ || !fatal.empty()) return;
  auto [email, host] = accountLocked();
  setStatusLocked(statusLine(state, email, host));
  if (state == link::kStateOnline) hideCodeLocked();
}

void ui::ShowError(const std::string& text) {
  std::lock_guard<std::mutex> l(mu);
  fatal = text;
  if (ready_) setStatusLocked(text);
}

void ui::Show(const TrayApp& a, session* s) {
  std::string email, host;
  if (s) std::tie(email, host) = s->Account();
  std::string state = a.Status ? a.Status().State : "";
  std::string line = statusLine(state, email, host);
  std::string fatalText;
  {
    // Copied out under a short lock because notice takes mu again, and a std::mutex cannot be
    // locked twice by the same thread.
    std::lock_guard<std::mutex> l(mu);
    fatalText = fatal;
  }
  notice("Ombix", std::string("Ombix is already running: its icon is in ") + kTrayPlace + ". " +
                      (fatalText.empty() ? line : fatalText));
}

void ui::ShowDeviceCode(const std::string& site, bool, const signin::DeviceCode& c) {
  // The copy comes first, as the menu line and the question both tell the user that the code is
  // already copied.
  if (copy) {
    copy(c.UserCode);
  } else {
    copyText(c.UserCode);
  }
  {
    std::lock_guard<std::mutex> l(mu);
    dc = c;
    // The site is kept with its code because the user may be signing in on another site than the
    // saved one; the page's address is checked against this one.
    dcSite = site;
    // Before the menu exists the code waits in dc, and ready shows it.
    if (ready_) {
      code->SetTitle("Sign-in code " + c.UserCode + " (copied): enter it at " + hostAndPath(devicePage(site, c)));
      code->Show();
    }
  }
  // The question waits for the user: the sign-in goes on meanwhile.
  startTask([this, site, c] {
    std::string offered = offeredDevicePage(site, c);
    base::ContextPtr within;
    {
      std::lock_guard<std::mutex> l(mu);
      within = ctx;
    }
    // With no address that belongs to the site, the notice gives the code alone and no page is
    // opened.
    if (offered.empty()) {
      notice("Ombix", "To sign in, enter the code " + c.UserCode + " (copied) on the sign-in page of your Ombix site.");
      return;
    }
    if (asker && asker->Ask(within, "Ombix",
                            "To sign in, enter the code " + c.UserCode + " (copied) at " + offered +
                                ". Open that page now?")) {
      (void)openAddress(offered);
    }
  });
}

void ui::ShowUpdate(const std::string& text) {
  std::lock_guard<std::mutex> l(mu);
  updMsg = text;
  if (!ready_) return;
  renderUpdateLocked();
  // An update may have changed the installed kx, so the version line is read again now and not
  // only at the next tick.
  refreshVersionLocked();
}

void ui::ShowAddons(const std::vector<prefs::Addon>& shown) {
  std::lock_guard<std::mutex> l(mu);
  addons = shown;
  // Tells a pass that found nothing from no pass at all: until the first one has run, the CAD
  // items stay visible.
  addonsRan = true;
  if (ready_) renderAddonsLocked();
}

void ui::refreshVersionLocked() {
  if (!ver || dir.empty()) return;
  std::string kx = componentVersion ? componentVersion(dir, "kx") : "";
  std::string text = "Ombix " + version + (kx.empty() ? " \u00b7 kx not installed" : " \u00b7 kx " + kx);
  // Each tick comes through here, so the title is touched only when the text has changed.
  if (text == verText) return;
  verText = text;
  ver->SetTitle(text);
}

void ui::renderUpdateLocked() {
  if (updMsg.empty()) {
    upd->Hide();
    return;
  }
  upd->SetTitle(updMsg);
  upd->Show();
}

void ui::renderAddonsLocked() {
  bool anyCAD = false;
  for (const auto& a : addons) anyCAD = anyCAD || isCADApp(a.App);
  for (auto* it : cad) {
    if (addonsRan && !anyCAD) {
      it->Hide();
    } else {
      it->Show();
    }
  }
  // With three add-ons, the first three of the twelve lines show their messages and nine are
  // hidden. With none, the first line says so and the other eleven are hidden.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i < addons.size()) {
      lines[i]->SetTitle(addons[i].Message);
      lines[i]->Show();
    } else if (i == 0 && addons.empty()) {
      lines[i]->SetTitle(kNoAddonsFound);
      lines[i]->Show();
    } else {
      lines[i]->Hide();
    }
  }
}

void ui::hideCodeLocked() {
  // Forgetting dc also keeps ready from showing a code whose sign-in ended before the menu was
  // built; until then the item itself is null.
  dc.reset();
  if (code) code->Hide();
}

// ---- messages ----

void ui::notice(const std::string& title, const std::string& text) {
  // Without a display the dialog layer writes the notice to the terminal
  // itself; with one, the terminal gets the same line beside the box.
  if (platform::HasDisplay()) {
    if (echo) {
      echo(title + ": " + text);
    } else {
      std::fprintf(stderr, "ombix-app: %s: %s\n", title.c_str(), text.c_str());
    }
  }
  base::ContextPtr within;
  {
    // Only the context is taken under mu. Holding the lock while the box is open would block every
    // state change until the user closes it.
    std::lock_guard<std::mutex> l(mu);
    within = ctx;
  }
  if (asker) confirm::Tell(asker.get(), within, title, text);
}

void ui::say(const std::string& text) { notice("Ombix", text); }

void ui::startTask(std::function<void()> fn) {
  // Tasks capture this, which works because Run and the destructor both wait for tasks_ before the
  // object goes away.
  if (!tasks_.Start(std::move(fn))) {
    if (echo) echo("tray: could not start a task");
  }
}

bool ui::openAddress(const std::string& url) {
  base::Status st = open ? open(url) : openURL(url);
  if (!st) {
    if (echo) {
      echo("could not open " + url + ": " + st.error().Text());
    } else {
      std::fprintf(stderr, "ombix-app: could not open %s: %s\n", url.c_str(), st.error().Text().c_str());
    }
  }
  return st.has_value();
}

// ---- the run ----

void ui::Run(const base::ContextPtr& helperCtx, TrayApp a, std::shared_ptr<session> s, TrayUpdater updater,
             std::function<void()> quitFn) {
  // A child of the helper's context: it ends with the helper, yet the tray's own end can cancel it
  // without stopping the helper.
  base::ContextPtr runCtx = base::Context::WithCancel(helperCtx);
  base::ContextPtr before;
  {
    std::lock_guard<std::mutex> l(mu);
    before = ctx;
    ctx = runCtx;
  }
  app_ = std::move(a);
  session_ = std::move(s);
  updater_ = std::move(updater);
  quit_ = std::move(quitFn);
  acad_.clock = clock;
  // Asked once per run, so an AutoCAD installed later is noticed after the next start of the tray.
  acad_.detected = autocadDetected ? autocadDetected() : autocad::Detected();
  acad_.ask = autocadRunning ? autocadRunning : std::function<bool()>([] { return autocad::Running(); });

  // The loop wakes when the helper's context ends.
  auto wake = runCtx->OnDone([this] {
    // The lock is needed although nothing is written: the loop checks IsDone under qmu_, and
    // without the lock the notice could fall between that check and the wait and be lost.
    std::lock_guard<std::mutex> l(qmu_);
    qcv_.notify_all();
  });

  // Declared outside the callback that starts them, so that they can be joined once the tray has
  // ended.
  std::jthread icon, loopTask, ticker;
  // Blocks until endTray calls Quit. The callback builds the whole menu before it starts the loop
  // and the ticker, so handle does not meet a missing item.
  tray_.Run(
      [&] {
        TrayIconOptions o;
        o.registry = registry;
        o.clock = clock;
        o.setIcon = [this](std::string bytes) { tray_.SetIcon(std::move(bytes)); };
        if (echo) o.log = [this](const std::string& line) { echo(line); };
        icon = startTrayIcon(runCtx, std::move(o));
        tray_.SetTooltip(kTrayTooltip);
        ready();
        loopTask = std::jthread([this] { loop(); });
        ticker = std::jthread([this, runCtx] {
          while (clock->Sleep(runCtx, kTrayTick)) {
            std::lock_guard<std::mutex> l(qmu_);
            // At most one tick waits in the queue. If an add-on pass holds the loop for 30 s, one
            // tick follows it and not the fifteen that a tick each 2 s would have piled up.
            if (tickQueued_) continue;
            tickQueued_ = true;
            queue_.push_back("tick");
            qcv_.notify_all();
          }
        });
        if (onReady) onReady();
      },
      nullptr);

  // The tray has ended: everything it started ends with it, open dialogs
  // included.
  runCtx->Cancel();
  // Questions asked before Run still wait on the first context, so it must be cancelled as well or
  // tasks_.Wait could hang on an open box.
  before->Cancel();
  runCtx->RemoveOnDone(wake);
  if (loopTask.joinable()) loopTask.join();
  if (ticker.joinable()) ticker.join();
  if (icon.joinable()) icon.join();
  // Last, because the loop can start new tasks until it has been joined.
  tasks_.Wait();
}

void ui::ready() {
  {
    std::lock_guard<std::mutex> l(mu);
    status = tray_.AddItem("");
    status->Disable();
    // Only the general text is possible here: account is set at the end of this method, where the
    // line is drawn again with the e-mail and the site.
    setStatusLocked(fatal.empty() ? stateText(last) : fatal);
    apps = tray_.AddItem(kNoAppConnected);
    apps->Disable();
    code = tray_.AddItem("", "Open the page where the code is entered");
    code->Hide();
  }
  auto& by = items_->byNumber;
  by["1"] = status;
  by["2"] = apps;
  by["3"] = code;
  tray_.AddSeparator();
  by["5"] = tray_.AddItem("Sign in \u00b7 \u0648\u0631\u0648\u062f", "Connect this computer to your Ombix account in the browser");
  by["6"] = tray_.AddItem("Coding tools\u2026 \u00b7 \u0627\u0628\u0632\u0627\u0631\u0647\u0627\u06cc \u06a9\u062f\u0646\u0648\u06cc\u0633\u06cc",
                          "Set up Claude Code, Codex and your other coding tools with your Ombix account");
  by["7"] = tray_.AddItem("Switch site\u2026", "Sign in on another Ombix site: " + origin::Host(origin::kOmbixSite) + " or " +
                                                   origin::Host(origin::kDelvoranSite));
  by["8"] = tray_.AddItem("Open Arvel Studio \u00b7 \u0627\u0633\u062a\u0648\u062f\u06cc\u0648 \u0622\u0631\u0648\u0644");
  by["9"] = tray_.AddItem("Reconnect");
  platform::TrayItem* addonsMenu =
      tray_.AddItem("Add-ons", "The Ombix Arvel add-ons in SketchUp, Rhino, AutoCAD and Revit");
  by["10"] = addonsMenu;
  std::vector<platform::TrayItem*> lineItems;
  // The lines are made once, empty and hidden, and later only retitled, shown or hidden. The two
  // commands below them thus keep their place and their numbers.
  for (int i = 1; i <= 12; ++i) {
    platform::TrayItem* line = addonsMenu->AddSubItem("");
    line->Disable();
    line->Hide();
    lineItems.push_back(line);
    by["10." + std::to_string(i)] = line;
  }
  by["10.13"] = addonsMenu->AddSubItem("Install the add-ons again",
                                       "Copy this helper's add-ons into every SketchUp, Rhino 8, AutoCAD and Revit found");
  by["10.14"] = addonsMenu->AddSubItem("Set up AutoCAD", "Load the Ombix Arvel listener every time AutoCAD starts");
  by["11"] = tray_.AddItem("Sign out of this computer \u00b7 \u062e\u0631\u0648\u062c \u0627\u0632 \u0627\u06cc\u0646 \u0631\u0627\u06cc\u0627\u0646\u0647",
                           "Forget this computer's sign-in");
  tray_.AddSeparator();
  by["13"] = tray_.AddItem("Start at login", "", true);
  if (session_ && session_->AutostartOn()) by["13"]->Check();
  platform::TrayItem* verItem = tray_.AddItem("");
  verItem->Disable();
  by["14"] = verItem;
  platform::TrayItem* updItem = tray_.AddItem("");
  updItem->Disable();
  updItem->Hide();
  by["15"] = updItem;
  by["16"] = tray_.AddItem("Check for updates", "Look for a newer Ombix now and install it when Arvel Studio is not drawing");
  by["17"] = tray_.AddItem("Update automatically", "Install new versions by itself", true);
  if (updater_.AutoOn && updater_.AutoOn()) by["17"]->Check();
  platform::TrayItem* trouble = tray_.AddItem("Troubleshooting");
  by["18"] = trouble;
  by["18.1"] = trouble->AddSubItem("Use a pairing code instead\u2026", "Enter the six-digit code Arvel Studio shows");
  tray_.AddSeparator();
  by["20"] = tray_.AddItem("Quit");

  // Items whose owner is not part of this program stand disabled.
  if (!page.Open) {
    by["6"]->Disable();
    by["7"]->Disable();
  }
  if (!addonPass) by["10.13"]->Disable();
  if (!updater_.CheckNow) by["16"]->Disable();
  if (!updater_.SetAuto) by["17"]->Disable();

  // The site chooser and the first coding set-up open the Coding tools page
  // in the browser; without the page they open nothing.
  auto choose = [this] {
    if (!page.Open) return;
    auto address = page.Open();
    if (address) (void)openAddress(*address);
  };
  if (session_) {
    // askSite is guarded by the session's own mu. This lock ends before the ui's mu is taken
    // below, so the two are not held together here.
    std::lock_guard<std::mutex> l(session_->mu);
    session_->askSite = choose;
  }
  if (updater_.OnChooseCoding) updater_.OnChooseCoding(choose);

  // Clicks arrive on the clicker's thread: they only queue for the loop.
  for (const char* n : {"5", "7", "6", "3", "18.1", "8", "9", "10.13", "10.14", "11", "13", "16", "17", "20"}) {
    std::string number = n;
    by[number]->OnClick([this, number] {
      std::lock_guard<std::mutex> l(qmu_);
      queue_.push_back(number);
      qcv_.notify_all();
    });
  }

  // From here on other threads may draw. The pointers they use and ready_ are set within one hold
  // of mu, so nobody sees ready_ true with an item still null.
  std::lock_guard<std::mutex> l(mu);
  lines = lineItems;
  upd = updItem;
  ver = verItem;
  if (session_) {
    std::weak_ptr<session> weak = session_;
    account = [weak]() -> std::pair<std::string, std::string> {
      if (auto s = weak.lock()) return s->Account();
      return {"", ""};
    };
  }
  // The items that are hidden when an add-on pass has found no CAD program.
  cad = {apps, by["8"]};
  ready_ = true;
  // What happened before the tray was ready is drawn now: the App's failure,
  // else the link's last state (the first tick may be 2 s away).
  if (!fatal.empty()) {
    setStatusLocked(fatal);
  } else if (!last.empty()) {
    auto [email, host] = accountLocked();
    setStatusLocked(statusLine(last, email, host));
  }
  refreshVersionLocked();
  renderAddonsLocked();
  renderUpdateLocked();
  // A sign-in that began before the menu existed has left its code here.
  if (dc) {
    code->SetTitle("Sign-in code " + dc->UserCode + " (copied): enter it at " + hostAndPath(devicePage(dcSite, *dc)));
    code->Show();
  }
}

void ui::loop() {
  base::ContextPtr within;
  {
    std::lock_guard<std::mutex> l(mu);
    within = ctx;
  }
  for (;;) {
    std::string next;
    {
      std::unique_lock<std::mutex> l(qmu_);
      // Wakes for a queued name or for the end of the context. The end wins: names still in the
      // queue are dropped.
      qcv_.wait(l, [&] { return !queue_.empty() || within->IsDone(); });
      if (within->IsDone()) break;
      next = queue_.front();
      queue_.pop_front();
      // Cleared when the tick is taken out and not when it is done, so one that falls due during
      // handle is queued for the next round.
      if (next == "tick") tickQueued_ = false;
    }
    if (next == "20") {
      // quit ends the tray itself, hence the return without the endTray below.
      quit();
      return;
    }
    handle(next);
  }
  endTray();
}

void ui::AutostartRegistered() {
  std::lock_guard<std::mutex> l(qmu_);
  // Queued and not drawn here, since the marks belong to the loop. A call that comes before the
  // menu is built simply waits in the queue.
  queue_.push_back("autostart");
  qcv_.notify_all();
}

void ui::endTray() {
  // However often the end is asked for, Quit runs once.
  std::call_once(ended_, [this] { tray_.Quit(); });
}

void ui::quit() {
  // The page and the owner's part are stopped first. Ending the tray comes last because it lets
  // Run go on to its clean-up and return.
  if (page.Close) page.Close();
  if (quit_) quit_();
  endTray();
}

void ui::report(bool manual, const std::optional<base::Error>& err) {
  {
    std::lock_guard<std::mutex> l(mu);
    // The attempt is over, whether it succeeded or failed, so its code is of no more use.
    hideCodeLocked();
  }
  if (!err) return;
  // Where the browser sign-in is not supported, the user is asked for a pairing code in place of
  // an error text. The prompt runs on the caller's thread.
  if (err->Is(trayErrUnsupported())) {
    pairPrompt();
    return;
  }
  // The base library's cancellation needs no message; the sign-in has an error of its own for a
  // refusal in the browser, and describe has a text for that.
  if (err->Is(base::ErrCancelled)) return;
  std::string text = describe(*err, !manual);
  // A box appears only for a sign-in the user asked for. Automatic failures go to the terminal, as
  // a box at every new try would keep interrupting.
  if (manual) {
    say(text);
  } else if (echo) {
    echo(text);
  } else {
    std::fprintf(stderr, "ombix-app: %s\n", text.c_str());
  }
}

void ui::pairPrompt() {
  base::ContextPtr within;
  {
    std::lock_guard<std::mutex> l(mu);
    within = ctx;
  }
  if (!asker) return;
  std::string answer = asker->Prompt(within, "Ombix", kPairQuestion);
  // An empty answer, or a tray that ended while the prompt was open, changes nothing and needs no
  // message.
  if (answer.empty() || within->IsDone()) return;
  base::Status st = app_.Pair ? app_.Pair(within, answer) : base::Status(base::Error("the helper is not running"));
  if (!st) {
    say("Could not pair: " + st.error().Text());
    return;
  }
  say(std::string("Paired. Ombix now runs in ") + kTrayPlace + "; open your CAD app.");
}

void ui::openPage() {
  if (!page.Open) return;
  auto address = page.Open();
  if (!address) {
    std::string text = "Could not open the Coding tools page: " + address.error().Text();
    // openPage runs on the loop, which an open message box would hold up, so the message goes to a
    // task with its own copy of the text.
    startTask([this, text] { say(text); });
    return;
  }
  (void)openAddress(*address);
}

// Runs on the loop, one name at a time, so the marks are read and changed by a single thread. A
// name that matches no branch is ignored.
void ui::handle(const std::string& n) {
  base::ContextPtr within;
  {
    std::lock_guard<std::mutex> l(mu);
    within = ctx;
  }
  if (n == "tick") {
    tick();
    if (afterTick) afterTick();
  } else if (n == "5") {
    startTask([this, within] {
      if (!session_) return;
      if (session_->signInOpensPage()) {
        std::function<void()> chooser;
        {
          // The function is copied under the session's lock and called after it, because it opens
          // a browser and the session's mu is meant for short reads and writes.
          std::lock_guard<std::mutex> l(session_->mu);
          chooser = session_->askSite;
        }
        if (chooser) chooser();
        return;
      }
      base::Status st = session_->SignIn(within);
      // Success is reported too, as nullopt, so that the code line disappears from the menu.
      report(true, st ? std::nullopt : std::optional<base::Error>(st.error()));
    });
  } else if (n == "6" || n == "7") {
    openPage();
  } else if (n == "3") {
    std::optional<signin::DeviceCode> shown;
    std::string site;
    {
      std::lock_guard<std::mutex> l(mu);
      shown = dc;
      site = dcSite;
    }
    // The code may have been withdrawn between the click and this moment; then there is no page to
    // open.
    if (!shown) return;
    // The site the code came from is the one signing in.
    if (site.empty() && session_) site = session_->signingBase();
    (void)openAddress(devicePage(site, *shown));
  } else if (n == "18.1") {
    startTask([this] { pairPrompt(); });
  } else if (n == "8") {
    // Resolved at each click, so a site chosen since the start counts.
    std::string site = resolveOrigin().Site;
    while (!site.empty() && site.back() == '/') site.pop_back();
    (void)openAddress(site + "/cad");
  } else if (n == "9") {
    if (app_.Resume) app_.Resume();
    if (app_.Kick) app_.Kick();
  } else if (n == "10.13") {
    if (!addonPass) return;
    // On the loop itself: clicks and ticks wait until the pass ends.
    std::vector<prefs::Addon> found = addonPass->MenuLines(within, true);
    startTask([this, found] { ShowAddons(found); });
  } else if (n == "10.14") {
    startTask([this] {
      std::string lastLine;
      // The set-up may print several lines; each replaces the one before, and the last is shown as
      // the outcome.
      auto print = [&lastLine](const std::string& line) { lastLine = line; };
      base::Status st = setupAutoCAD ? setupAutoCAD(print) : autocadSetup(true, print);
      say(st ? lastLine : st.error().Text());
    });
  } else if (n == "11") {
    startTask([this, within] {
      if (!session_ || !asker || !asker->Ask(within, "Ombix", kSignOutQuestion)) return;
      // Stops a sign-in under way first, which could otherwise finish after the sign-out and
      // connect the computer again.
      session_->Cancel();
      SignOutResult r = session_->SignOut(within);
      // A complete sign-out needs no box.
      if (!r.Err && r.Complete) return;
      say(r.Message);
    });
  } else if (n == "13") {
    if (!session_) return;
    platform::TrayItem* mark = item("13");
    // The click asks for the opposite of the mark, which is changed only after SetAutostart has
    // succeeded. After a failure it still shows the old state.
    bool on = !mark->Checked();
    base::Status st = session_->SetAutostart(on);
    if (!st) {
      std::string text = "Could not change the login item: " + st.error().Text();
      startTask([this, text] { say(text); });
      return;
    }
    if (on) {
      mark->Check();
    } else {
      mark->Uncheck();
    }
  } else if (n == "16") {
    if (!updater_.CheckNow) return;
    startTask([this, within] {
      std::string text = updater_.CheckNow(within);
      if (!text.empty()) say(text);
    });
  } else if (n == "17") {
    if (!updater_.SetAuto) return;
    // The switch flips what is in force, which the "AUTOUPDATE" switch may
    // hold off whatever the preference says; the mark shows it again.
    bool on = !(updater_.AutoOn && updater_.AutoOn());
    (void)updater_.SetAuto(on);
    drawAutoMark();
  } else if (n == "autostart") {
    if (!session_) return;
    // The state is asked for and not taken as on, since the user may have switched it off while
    // this name waited in the queue.
    if (session_->AutostartOn()) {
      item("13")->Check();
    } else {
      item("13")->Uncheck();
    }
  }
}

void ui::drawAutoMark() {
  platform::TrayItem* mark = item("17");
  if (!mark) return;
  // Without an AutoOn function the mark counts as off.
  if (updater_.AutoOn && updater_.AutoOn()) {
    mark->Check();
  } else {
    mark->Uncheck();
  }
}

void ui::tick() {
  app::Snapshot snap = app_.Status ? app_.Status() : app::Snapshot{};
  base::WallClock::time_point since = app_.LinkSince ? app_.LinkSince().first : base::WallClock::time_point{};
  bool needs = NeedsSignIn(snap.State, since, clock->Now());
  base::ContextPtr within;
  {
    std::lock_guard<std::mutex> l(mu);
    within = ctx;
  }
  std::string email, host;
  if (session_) {
    // Called at every tick; the session itself decides whether a try is due. False marks the
    // outcome as automatic, which keeps its failure text out of a message box.
    session_->Auto(within, snap.State, since, [this](const std::optional<base::Error>& err) { report(false, err); });
    std::tie(email, host) = session_->Account();
  }
  {
    std::lock_guard<std::mutex> l(mu);
    if (!ready_) return;
    setStatusLocked(fatal.empty() ? statusLine(snap.State, email, host) : fatal);
    refreshVersionLocked();
  }
  // Unrecognized offers Sign in at once, though NeedsSignIn lets half an hour pass before it
  // counts that state: the user may act sooner than the automatic sign-in. One of the two items is
  // shown and the other hidden.
  if (needs || snap.State == link::kStateUnrecognized) {
    item("5")->Show();
    item("11")->Hide();
  } else {
    item("5")->Hide();
    item("11")->Show();
  }
  drawAutoMark();
  std::string line;
  for (const auto& a : snap.Apps) line += (line.empty() ? "" : ", ") + a.App;
  line = line.empty() ? std::string(kNoAppConnected) : "Connected: " + line;
  // The hint to type ARVEL needs both a waiting listener and a running AutoCAD. The snapshot is
  // checked first, so the system is not asked about the program when nothing waits.
  if (snap.AutoCAD == "waiting" && acad_.Running()) line += " \u00b7 AutoCAD: type ARVEL";
  apps->SetTitle(line);
}

}  // namespace ombix::cmd

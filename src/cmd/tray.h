// The tray: its status line, notices, menu and what a click on it does. The
// start-up builds one ui, hands its notices (OnState, ShowError, Show,
// ShowDeviceCode, ShowUpdate, ShowAddons) to the parts that report, and runs
// it on the main thread (Run), which blocks until the user quits or the
// helper's context ends. The notices may come from any thread at any time,
// also before the menu exists (they then only record). The menu's clicks
// arrive on the clicker's thread and are queued for the ui's own loop, which
// also ticks every 2 s on the injected clock; slow actions run on tasks of
// the tray, joined before Run returns.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/tasks.h"
#include "cmd/addonpass.h"
#include "cmd/session.h"
#include "confirm/confirm.h"
#include "platform/registry.h"
#include "platform/tray.h"
#include "prefs/prefs.h"
#include "signin/signin.h"

namespace ombix::cmd {

// The text of each relay-link state, filled before main.
extern const std::map<std::string, std::string> stateTexts;
// The name of the store that keeps the saved sign-in.
inline constexpr const char kSecretStoreName[] = "Credential Manager";
// "the notification area", as the notices name the tray's place.
inline constexpr const char kTrayPlace[] = "the notification area";
inline constexpr const char kNoAddonsFound[] = "No SketchUp, Rhino, AutoCAD or Revit found yet";
inline constexpr const char kNoAppConnected[] = "No CAD app connected";
inline constexpr const char kTrayTooltip[] = "Ombix \u00b7 \u0627\u0648\u0645\u0628\u06cc\u06a9\u0633";
inline constexpr base::Duration kTrayTick = std::chrono::seconds(2);
inline constexpr base::Duration kAcadAskEvery = std::chrono::seconds(15);

// The tray's own copy of the sign-in error of a site that offers no sign-in
// from the helper (a sign-in that gives it opens the pairing prompt).
const base::Error& trayErrUnsupported();

// "Signed in as <email> on <host>" (with " · offline" or " · connecting")
// for a signed-in state with an account, else the state's text.
std::string statusLine(const std::string& state, const std::string& email, const std::string& host);

// The page a device code is entered on: the first of the complete and the
// plain verification address that trustedDeviceURL accepts for site; "" for
// none.
std::string offeredDevicePage(const std::string& site, const signin::DeviceCode& code);
// offeredDevicePage, else the site's own "/cad/device" page.
std::string devicePage(const std::string& site, const signin::DeviceCode& code);
// Host and path of an address; the address itself when it has no scheme.
std::string hostAndPath(const std::string& address);

// What the tray reads of the App and does to it; tests give any state.
struct TrayApp {
  std::function<app::Snapshot()> Status;
  std::function<std::pair<base::WallClock::time_point, std::string>()> LinkSince;
  std::function<base::Status(const base::ContextPtr&, const std::string& code)> Pair;
  std::function<void()> Resume;
  std::function<void()> Kick;
};
TrayApp trayAppOf(const std::shared_ptr<app::App>& app);

// The updater as the tray uses it. Absent parts leave their items disabled.
struct TrayUpdater {
  // One manual check; the text to show, "" for none.
  std::function<std::string(const base::ContextPtr&)> CheckNow;
  std::function<base::Status(bool on)> SetAuto;
  std::function<bool()> AutoOn;
  // Takes the function that opens the Coding tools page.
  std::function<void(std::function<void()>)> OnChooseCoding;
};

class updater;
TrayUpdater trayUpdaterOf(const std::shared_ptr<updater>& up);

// The Coding tools page as the tray uses it. Without Open its two items
// stay disabled and the site chooser opens nothing.
struct TrayPage {
  // Starts the page's server (once) and gives its address.
  std::function<base::Result<std::string>()> Open;
  std::function<void()> Close;
};

// Whether AutoCAD runs, asked at most once every kAcadAskEvery.
struct acadWatch {
  bool detected = false;
  std::optional<base::SteadyClock::time_point> at;
  bool running = false;
  std::function<bool()> ask;  // the task-list look
  base::Clock* clock = &base::Clock::Real();
  bool Running();
};

class ui {
 public:
  ui();
  ~ui();
  ui(const ui&) = delete;
  ui& operator=(const ui&) = delete;

  // The notices (any thread, any time).
  void OnState(const std::string& state, const std::string& reason);
  void ShowError(const std::string& text);
  void Show(const TrayApp& app, session* s);
  void ShowDeviceCode(const std::string& site, bool defaultSite, const signin::DeviceCode& code);
  void ShowUpdate(const std::string& text);
  void ShowAddons(const std::vector<prefs::Addon>& lines);

  // Runs the tray on the calling thread until Quit or the end of ctx.
  void Run(const base::ContextPtr& ctx, TrayApp app, std::shared_ptr<session> s, TrayUpdater updater,
           std::function<void()> quit);

  // The login item's registration at start has run: the "Start at login"
  // mark is read again.
  void AutostartRegistered();

  // What the owner may set before Run in place of the machine's.
  std::shared_ptr<confirm::Asker> asker;
  base::Clock* clock = &base::Clock::Real();
  platform::Registry* registry = nullptr;  // the theme; null: the machine's
  std::function<base::Status(const std::string&)> open;  // the browser; null: openURL
  std::function<void(const std::string&)> copy;          // the clipboard; null: copyText
  std::function<void(const std::string&)> echo;          // one line to the terminal; null: standard error
  std::function<bool()> autocadDetected;                 // null: autocad::Detected
  std::function<bool()> autocadRunning;                  // null: autocad::Running
  // Installs the AutoCAD listener, printing the user's lines; null: autocadSetup.
  std::function<base::Status(const std::function<void(const std::string&)>&)> setupAutoCAD;
  AddonPass* addonPass = nullptr;  // item "Install the add-ons again"; null: disabled
  TrayPage page;
  std::string dir;  // the state folder, for the version line
  std::string version;
  // Set before Run (or left null) to be told once the menu exists, and
  // after each tick of the loop.
  std::function<void()> onReady;
  std::function<void()> afterTick;
  // The installed version of a component in dir; "" for none. Null: none
  // installed.
  std::function<std::string(const std::string& dir, const std::string& component)> componentVersion;

  platform::Tray& tray() { return tray_; }

  // Reached by tests: one tick of the loop, and the items by number.
  void tick();
  // The "Update automatically" mark, drawn from whether updates are on.
  void drawAutoMark();
  platform::TrayItem* item(const std::string& number);

 private:
  struct Items;
  void ready();
  void loop();
  void handle(const std::string& number);
  void report(bool manual, const std::optional<base::Error>& err);
  void pairPrompt();
  void say(const std::string& text);
  void notice(const std::string& title, const std::string& text);
  void startTask(std::function<void()> fn);
  void openPage();
  void quit();
  void endTray();
  bool openAddress(const std::string& url);

  void setStatusLocked(const std::string& line);
  void refreshVersionLocked();
  void renderUpdateLocked();
  void renderAddonsLocked();
  void hideCodeLocked();
  std::pair<std::string, std::string> accountLocked();

  std::mutex mu;
  bool ready_ = false;
  platform::TrayItem* status = nullptr;
  platform::TrayItem* apps = nullptr;
  platform::TrayItem* code = nullptr;
  platform::TrayItem* upd = nullptr;
  std::string updMsg;
  platform::TrayItem* ver = nullptr;
  std::string verText;
  std::string fatal;
  std::vector<platform::TrayItem*> lines;
  std::string last;
  std::string why;
  std::optional<signin::DeviceCode> dc;
  std::string dcSite;
  std::function<std::pair<std::string, std::string>()> account;
  std::vector<prefs::Addon> addons;
  base::ContextPtr ctx;
  std::vector<platform::TrayItem*> cad;
  bool addonsRan = false;
  std::string shownStatus_;  // the status line last written to the terminal

  platform::Tray tray_;
  std::unique_ptr<Items> items_;
  TrayApp app_;
  std::shared_ptr<session> session_;
  TrayUpdater updater_;
  std::function<void()> quit_;
  acadWatch acad_;

  // The loop's queue: item numbers, "tick" for the 2 s tick.
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::string> queue_;
  bool tickQueued_ = false;

  std::once_flag ended_;
  base::Tasks tasks_;
};

// The tray of the helper's run: the desktop's dialogs, the state folder dir
// and this program's version.
std::shared_ptr<ui> newUI(const std::string& dir);

}  // namespace ombix::cmd

// This computer's sign-in inside one process of the helper: at most one
// sign-in at a time on the site the site choice gives (or a known site the
// user picked), its outcome in the preferences and the token handed to the
// running App (or to the secret store when none runs), the sign-out with the
// token withdrawn at the site, the sleep watch, the automatic sign-in and
// the login item's start-time registration and switch. The tray's loop, its
// tasks, the automatic sign-in's task and the Coding tools page's server all
// call into one session: mu guards the fields below it (except busy) and is
// held only for short reads and writes, never across a request.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/app.h"
#include "autostart/autostart.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "cmd/procenv.h"
#include "origin/origin.h"
#include "prefs/prefs.h"
#include "signin/signin.h"

namespace ombix::cmd {

inline constexpr const char kSignedOutComplete[] = "Signed out. This computer is no longer connected to your account.";
inline constexpr const char kNotASite[] = "that is not a site Ombix can sign in on";
inline constexpr const char kCliProgram[] = "ombix-app-cli.exe";

struct SignOutResult {
  std::string Message;
  bool Complete = false;
  std::optional<base::Error> Err;
};

class session {
 public:
  using DeviceNotice = std::function<void(const std::string& site, bool defaultSite, const signin::DeviceCode&)>;

  std::shared_ptr<app::App> app;
  std::string dir;
  DeviceNotice onDevice;
  bool forceDevice = false;
  std::function<void()> signedIn;
  std::function<void()> askSite;
  std::mutex mu;
  std::function<void()> cancel;
  std::string loginBase;
  bool chooserShown = false;
  bool choiceFailed = false;
  bool autoDone = false;
  base::WallClock::time_point autoNext{};
  std::atomic<bool> busy{false};
  std::vector<prefs::Addon> addonNotes;

  // What the owner may set in place of the machine's: the clock of the
  // sleep watch and of the automatic sign-in's pause, the browser opener,
  // the log's writer, the environment reader, the login item's manager and
  // the program it registers.
  base::Clock* clock = &base::Clock::Real();
  std::function<base::Status(const std::string&)> open;
  std::function<void(const std::string&)> logTo;
  Lookup lookup = processLookup;
  autostart::Manager loginItems = autostart::Default();
  std::function<base::Result<std::string>()> target;

  session() = default;
  session(std::shared_ptr<app::App> a, std::string folder) : app(std::move(a)), dir(std::move(folder)) {}
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  base::Status SignIn(const base::ContextPtr& ctx);
  base::Status signIn(const base::ContextPtr& ctx, const std::string& chosen);
  SignOutResult SignOut(const base::ContextPtr& ctx);
  void Cancel();
  bool Busy() const { return busy.load(); }
  // (saved e-mail, host of the saved site)
  std::pair<std::string, std::string> Account();
  // (saved site, saved e-mail)
  std::pair<std::string, std::string> SiteInfo();
  void WatchSleep(const base::ContextPtr& ctx);
  void log(const std::string& text);
  base::Status keepTokenNoApp(const std::string& token);

  // The automatic sign-in, the site chooser and the site change.
  void Auto(const base::ContextPtr& ctx, const std::string& state, base::WallClock::time_point since,
            std::function<void(const std::optional<base::Error>&)> report);
  base::Status ChooseSite(const base::ContextPtr& ctx, const std::string& site);
  void noteChoice(const std::optional<base::Error>& err);
  bool signInOpensPage();
  std::string signingBase();
  bool hasStoredToken();

  // The login item: once at start, the tray's switch, and whether it is on.
  void Autostart();
  base::Status SetAutostart(bool on);
  bool AutostartOn();

 private:
  std::uint64_t generation_ = 0;  // of the latest signIn, under mu
  std::mutex autostartMu_;        // serialises Autostart and SetAutostart
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;  // automatic sign-ins, joined at the end
};

// The site choice: (site, source, notes) from "--origin", "ORIGIN", the
// program's path and the saved site of the state folder in use.
origin::Resolution resolveOrigin();
std::string computerName(const Lookup& lookup = processLookup);
base::Status openURL(const std::string& address);
void copyText(const std::string& text);

// Withdraws token at the client's site (within 10 s) and runs forget; the
// user's sentence, whether the sign-out is complete, and forget's error.
// unreadable: the stored token could not be read, so nothing could be
// withdrawn whatever the site says.
SignOutResult signOutWith(const base::ContextPtr& ctx, const signin::Client& client, const std::string& token,
                          const std::function<base::Status()>& forget, const std::function<void(const std::string&)>& log,
                          bool unreadable = false);

// The user text of a sign-in failure. Only the automatic sign-in tries again
// by itself, so only its text promises it.
std::string describe(const base::Error& err, bool automatic = false);

// Whether the link's state asks for a sign-in at now.
bool NeedsSignIn(const std::string& state, base::WallClock::time_point since, base::WallClock::time_point now);
bool noHint(const std::string& dir, const Lookup& lookup = processLookup);
bool preferDevice(const Lookup& lookup);
std::string chooserLineFor(const std::string& program, bool device);
std::string deviceSignInBlock(const std::string& site, bool defaultSite, const signin::DeviceCode& code);
bool trustedDeviceURL(const std::string& site, const std::string& address);
std::string printableCode(const std::string& text);
std::string otherSite(const std::string& site);

}  // namespace ombix::cmd

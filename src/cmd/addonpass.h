// The add-on pass: runs the add-in installer over this computer and turns its
// results into the lines of the tray's "Add-ons" menu, the "addons" command
// and the preferences; adds a restart note for a program that runs while its
// add-in changed; removes the legacy bridge file once all is settled. One
// object per process (the session holds it); any thread may call it. One pass
// runs at a time across every process of the user: the pass holds the lock
// file "addons.lock" in the state folder from start to end.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "addons/addons.h"
#include "base/context.h"
#include "platform/filelock.h"
#include "prefs/prefs.h"
#include "selfupdate/state.h"

namespace ombix::cmd {

inline constexpr const char kAddonsLockName[] = "addons.lock";

// The lock of the add-in files, held for a whole pass and by every other
// writer of those files (the AutoCAD command, the tray's items); waits within
// ctx.
base::Result<platform::FileLock> LockAddons(const base::ContextPtr& ctx, const std::string& stateDir);

// One note per app for the installed or updated results whose program runs.
std::vector<prefs::Addon> restartNotes(const std::vector<addons::Result>& results,
                                       const std::function<bool(const std::string& app)>& running);

// Removes "bridge.json" and then the legacy state folder itself (only when it
// is empty then), unless that folder is stateDir or cannot be named.
void dropLegacyBridge(const std::string& stateDir, const std::string& legacyDir);

class AddonPass {
 public:
  AddonPass(std::string stateDir, std::string version);

  // Seams for tests: the computer, AutoCAD's running test, the diagnostic
  // lines and the legacy state folder.
  std::function<addons::Env(const std::string& version)> env = addons::DefaultEnv;
  std::function<bool()> autocadRunning;
  std::function<void(const std::string&)> log;
  std::function<std::string()> legacyDir;

  // The add-in lines; unless forced, the saved ones when this version's pass
  // left nothing pending. Waits (within ctx) for any other pass to end.
  std::vector<prefs::Addon> Addons(const base::ContextPtr& ctx, bool force);
  // Addons followed by the restart notes of the last pass in this process.
  std::vector<prefs::Addon> MenuLines(const base::ContextPtr& ctx, bool force);
  // The saved "addonsPending"; false when the preferences cannot be read.
  bool AddonsPending() const;

 private:
  std::vector<prefs::Addon> pass(bool force);

  const std::string dir_;
  const std::string version_;
  std::mutex mu_;
  std::vector<prefs::Addon> addonNotes_;
};

// How often the start-up's task looks for pending add-ins.
inline constexpr std::chrono::minutes kAddonRecheck{10};

// The start-up's add-on task, until ctx ends: nothing on a trial start;
// unless "ADDONS" is off, the menu lines of an unforced pass; then the login
// item (loginItem); then every interval a forced pass while the saved
// "addonsPending" is set. Each pass's lines go to show.
void addonTask(const base::ContextPtr& ctx, AddonPass& pass, bool trial, std::chrono::milliseconds interval,
               const std::function<void(const std::vector<prefs::Addon>&)>& show,
               const std::function<void()>& loginItem);

// The login item at start for this version under the update state state:
// while an update from a release before "0.9.0" proves itself, the login
// item stays that release's (a roll-back starts it again from there), which
// log says; when this run already pointed the login item at a copy of this
// program under its current name (loginSet), it stays; otherwise ensure.
void loginItemAtStart(std::string_view version, const selfupdate::State& state, bool loginSet,
                      const std::function<void()>& ensure, const std::function<void(const std::string&)>& log);

// The "addons" command: a forced pass on the state folder in use, one line
// per add-in on out, or the line for a computer without any of the programs.
base::Status addonsCommand(std::ostream& out);

}  // namespace ombix::cmd

// The tray helper's run ("ombix-app run", or no command): it makes this
// process the one helper of the user's session and runs it until it is told
// to stop. In order: the state folders and the single-copy lock (a second
// start asks the running copy to show itself and ends), the hand-over test,
// the test for an older copy still running from a legacy state folder, the
// move of the legacy state folder, the App's options, the App and the tasks
// around it, the wait on the main thread, and a bounded shutdown. Runs on the
// main thread; the App runs on a task of its own.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/result.h"
#include "cmd/procenv.h"
#include "kxhost/supervisor.h"

namespace ombix::cmd {

// What a copy that cannot start beside another one says.
inline constexpr const char kOlderCopyRuns[] =
    "An older Ombix app is still running. Quit it from its icon in the notification area, then open Ombix "
    "again.";

// How long the shutdown waits for the App's run to end.
inline constexpr std::chrono::seconds kAppStopLimit{3};
// How long the shutdown waits for the agent host supervisor to end.
inline constexpr std::chrono::seconds kKXStopLimit{20};

base::Status runHelper();

class ui;
class session;
class updater;
// Joins the tray to the run's App, session and updater: the session's device
// codes, the App's "show" and the updater's line go to the tray.
void joinTray(const std::shared_ptr<ui>& tray, const std::shared_ptr<app::App>& core,
              const std::shared_ptr<session>& signins, const std::shared_ptr<updater>& up);

// Asks the running copy to show itself (within 5 s) and says on err whether
// it answered. Always succeeds.
void showRunning(std::ostream& err);

// The end of a copy that does not run because another one does: an exit
// code 3 when "OMBIX_APP_LOCK_EXIT" is exactly "3", else success (exit 0).
base::Status lockHeldExit(const Lookup& lookup);

// The App's options for a state folder: the relay, the version, the platform
// "windows", the folder, its secret store, the export folder, the model and
// material libraries (with the build's key) and the legacy bridge folder
// while the preferences ask for one.
app::Options optionsIn(const std::string& folder);

// The model and material libraries of a state folder under the relay's base
// address, checked with key (the build's is update::updateKey()) and fetched
// over HTTPS only; none when "MODELS" or "MATERIALS" is off or the key is
// not usable.
std::shared_ptr<app::ModelCache> modelCache(const std::string& folder, std::string_view key);
std::shared_ptr<app::MaterialCache> materialCache(const std::string& folder, std::string_view key);

// optionsIn of the state folder in use (DefaultDir, whose error is returned).
base::Result<app::Options> options();

// The callback of the release line that the relay's "paired" names: "beta"
// stays "beta", anything else is stable; a change is kept in the
// preferences of dir and written to its update log.
std::function<void(const std::string&)> releaseLine(const std::string& dir);

// The agent host supervisor of the state folder dir, its lines sent to the
// relay through the App once appRef holds it.
std::shared_ptr<kxhost::Supervisor> agentHost(const std::string& dir,
                                              const std::shared_ptr<std::weak_ptr<app::App>>& appRef);
// Offers an agent message from the relay to the host; a refused one is
// logged and answered {"error","id","ok":false}.
void agentMessage(kxhost::Supervisor& kx, const std::weak_ptr<app::App>& appRef, const base::json::Value& msg);

// True when the helper's run left a task behind that did not end in time;
// the process must then end without waiting for it.
bool abandonedTasks();

}  // namespace ombix::cmd

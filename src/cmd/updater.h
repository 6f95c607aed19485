// The updater: the one object inside the running helper that keeps it up to
// date. Its loop looks for a signed release now and then (or at once when
// woken), downloads, verifies and plans it, and a switch task of its own
// swaps the program files once the helper is idle, records the trial and
// stops the run. The end of the run starts the new version and watches it;
// every start removes the swap's leftovers, counts the starts of a version
// that has not proved itself, and the proof task of a new version proves it
// healthy or rolls it back.
//
// Built once by the start-up (newUpdater), which then fills show, stop and
// kx. Run, each switch task and Prove run on tasks of their own; CheckNow on
// the tray's; Startup and Restart on the start-up's main path before the
// tasks start and after they ended. mu guards the fields below it; show is
// always called after mu is released, so that the tray may call back in.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "autostart/autostart.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "components/store.h"
#include "instance/instance.h"
#include "selfupdate/fs.h"
#include "selfupdate/markers.h"
#include "selfupdate/process.h"
#include "selfupdate/state.h"
#include "selfupdate/swap.h"
#include "store/secrets.h"
#include "update/fetcher.h"

namespace ombix::cmd {

class session;

// What the end of the run carries out.
enum restartKind {
  restartNone = 0,        // nothing
  restartUpdated = 1,     // start the version just swapped in
  restartRolledBack = 2,  // start the version a roll-back restored
  restartRenamed = 3,     // start the same version again under the current name
};

// The update line's texts and the answers of a check.
inline constexpr const char kNoSelfUpdate[] = "This build of Ombix does not update itself.";
inline constexpr const char kUpdateUnderWay[] = "An update is already under way.";
inline constexpr int kHoldMinutes = 30;

// What the updater uses of the App: the relay link's state, the quiet gate
// and the signal that the hub listens.
class updateApp {
 public:
  virtual ~updateApp() = default;
  virtual std::string LinkState() = 0;
  virtual bool Quiesce(base::Duration idle) = 0;
  virtual void Reopen() = 0;
  virtual base::Waitable& Ready() = 0;
};
std::shared_ptr<updateApp> appView(std::shared_ptr<app::App> app);

// The agent host supervisor as the updater sees it.
class kxView {
 public:
  virtual ~kxView() = default;
  // Remote agent sessions are working.
  virtual bool Busy() = 0;
  virtual void NotifyUpdatePending(int minutes) = 0;
};

// The hold hook: tells the supervisor that an update waits for at most 30
// minutes, logs it, and then runs extra when given.
void kxHold(kxView* kx, const std::function<void(const std::string&)>& log, const std::function<void()>& extra);

// Whether a switch may go ahead while remote agent sessions are busy: yes
// without a view or while they are not busy; while they are, the first busy
// answer starts the hold (and calls hook once), and the answer is yes only
// once limit has passed since. A hold that ended starts afresh.
class kxGate {
 public:
  kxGate(kxView* kx, base::Clock& clock, std::function<void()> hook,
         base::Duration limit = std::chrono::minutes(kHoldMinutes))
      : kx_(kx), clock_(clock), hook_(std::move(hook)), limit_(limit) {}
  bool operator()();

 private:
  kxView* kx_;
  std::optional<base::SteadyClock::time_point> holdStart_;
  base::Clock& clock_;
  std::function<void()> hook_;
  base::Duration limit_;
};

// The component pass of the loop: given the loop's context, it answers the
// delay of an early retry when it wants one.
using ComponentPass = std::function<std::optional<base::Duration>(const base::ContextPtr& ctx)>;

// Starts a program with added environment entries and arguments.
using StartFunc = std::function<base::Result<std::shared_ptr<selfupdate::Process>>(
    const std::string& program, const std::vector<std::string>& env, const std::vector<std::string>& args)>;

class updater {
 public:
  std::shared_ptr<updateApp> app;
  std::function<bool()> sess;  // true while a sign-in runs; absent: never
  std::string dir;
  selfupdate::Location loc;
  std::function<void(const std::string&)> show = [](const std::string&) {};
  std::function<void()> stop = [] {};
  std::mutex mu;
  std::string line;
  bool working = false;
  restartKind kind = restartNone;
  std::vector<selfupdate::Swapped> swapped;
  std::string next;
  bool loginSet = false;
  std::function<void(const std::string&)> installed;
  std::shared_ptr<kxView> kx;
  std::shared_ptr<base::Slot<bool>> soon;
  std::string compLine;
  int compFails = 0;
  std::vector<std::string> compWhat;
  // The coding set-up (codingfirst.cc): the secret store (the program's
  // store of dir when absent), the lock of the first set-up, and under mu
  // the opener of the Coding tools page and whether it was wanted before
  // one was registered.
  std::shared_ptr<store::Secrets> secrets;
  std::mutex firstMu;
  std::function<void()> chooseCoding;
  bool choosePending = false;
  // The sign-in signal that wakes CodingFirst, made by the start-up.
  std::shared_ptr<base::Slot<bool>> signIns;

  // What the owner may set in place of the machine's: the clock and random
  // source of the waits, the fetcher, the update base address (asked at
  // every check), the build's key, the running version and process id, the
  // file system of the swap, the starts of the restart, the environment and
  // service labels of the service-manager test, and the component pass.
  base::Clock* clock = &base::Clock::Real();
  base::Random* random = &base::Random::Secure();
  update::Fetcher fetch;
  std::function<std::string()> updateBase;
  std::string key;
  std::string version;
  long pid = 0;
  std::shared_ptr<selfupdate::FS> fs = std::make_shared<selfupdate::OSFS>();
  StartFunc start;
  StartFunc startTrial;
  selfupdate::Getenv getenv;
  std::vector<std::string> labels;
  ComponentPass components;
  // The move to the current name: the login item's manager, how long the
  // copy has to acknowledge its start, and the single-copy lock taken back.
  autostart::Manager loginItems = autostart::Default();
  base::Duration renameWait = std::chrono::seconds(60);
  std::function<base::Result<instance::Lock>(const std::string& path)> acquire = [](const std::string& path) {
    return instance::Acquire(path);
  };

  updater() = default;
  ~updater();
  updater(const updater&) = delete;
  updater& operator=(const updater&) = delete;

  // The update loop; returns when ctx ends.
  void Run(const base::ContextPtr& ctx);
  // One check: (text for the user, worth a quick retry).
  std::pair<std::string, bool> attempt(const base::ContextPtr& ctx, bool manual);
  // The tray's "Check for updates".
  std::string CheckNow(const base::ContextPtr& ctx);
  // Wakes the loop at once; a second wake while one is pending is dropped.
  void lookSoon();
  bool AutoOn();
  base::Status SetAuto(bool on);
  std::string Line();
  void setLine(const std::string& text);
  void log(const std::string& message);
  bool updateBusy();

  // The restart, the proof and the roll-back.
  bool Startup();
  void Prove(const base::ContextPtr& ctx);
  base::Status Restart();
  bool rollBack(const std::string& reason, selfupdate::State state);
  base::Status failedStart(const std::string& program, bool manager, const std::string& reason);
  base::Status handOff(const std::string& program, bool manager);

  // The move to the current program name (rename.cc), once per start on
  // the start-up's thread: (end this run now, the lock to keep). lock is
  // the single-copy lock held now, currentDir the current state folder
  // (also when this run uses the legacy one), renamed whether this copy was
  // started by a move.
  std::pair<bool, instance::Lock> rename(instance::Lock lock, const std::string& lockPath,
                                         const std::string& currentDir, bool renamed);
  // True when a restart would finish a move: the program has an older name,
  // or this run uses the legacy state folder.
  bool renamePending();
  // After a proof: waits until no update is under way and the helper is
  // idle, then stops the run so that its end starts the program again.
  void restartForRename(const base::ContextPtr& ctx);
  // Records a failed move to newName in folder: logged, and "renameFailed"
  // set to this version there.
  void renameFailed(const std::string& folder, const std::string& newName, const std::string& reason);

  // The switch task: waits until the helper is idle, then swaps, records
  // and stops the run. Clears working whenever it ends.
  void applyWhenIdle(const base::ContextPtr& ctx, const std::string& version, const selfupdate::Plan& plan,
                     base::Duration quiet, bool manual);

  // The component pass (componentpass.cc). updateComponents runs one
  // pass of the loop and judges it: (delay, early retry wanted).
  std::pair<base::Duration, bool> updateComponents(const base::ContextPtr& ctx);
  std::optional<base::Error> updateComponentsErr(const base::ContextPtr& ctx);
  std::optional<base::Error> installComponents(const base::ContextPtr& ctx, const update::Fetcher& fetch,
                                               const std::string& updateBase, std::string_view pub,
                                               const std::string& platformKey);
  std::pair<base::Duration, bool> componentsLooked(const std::optional<base::Error>& err);
  void dropComponentLine();
  // The Coding tools page's "update the setup tool now": a pass that
  // leaves the tray line and the retry state alone.
  std::optional<base::Error> pageUpdate(const base::ContextPtr& ctx);

  // The coding set-up (codingfirst.cc), given the components folder.
  void setUpKx(const base::ContextPtr& ctx, const std::string& components);
  bool setUpCodingFirst(const base::ContextPtr& ctx, const std::string& components);
  void refreshCoding(const base::ContextPtr& ctx, const std::string& components);
  bool codingDue();
  // The background task of the first set-up: until both are done every
  // hour and at each sign-in, then at each sign-in only.
  void CodingFirst(const base::ContextPtr& ctx, const std::shared_ptr<base::Slot<bool>>& signIn);
  void onChooseCoding(std::function<void()> open);

  // Joins the switch tasks (they end with the context they were given).
  void Wait();

 private:
  std::shared_ptr<base::Slot<bool>> wake();
  // Sleeps d on the clock unless signal holds a wake-up or gets one, or ctx
  // ends; takes the wake-up.
  void sleepOrWake(const base::ContextPtr& ctx, base::Slot<bool>& signal, base::Duration d);
  std::string address();
  components::Store componentStore();
  std::shared_ptr<store::Secrets> secretStore();
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
};

// Whether a failed check is worth a quick retry: not for a bad signature, a
// release without this system, a download that does not match, a build
// without a key, a release without the helper, the update server's answer
// 404, or a malformed manifest; every other failure is.
bool transient(const base::Error& err);

// Whether the copy with pid acknowledged its start in the updater's state
// folder dir or, when it is another one, in the current state folder.
bool renameAcked(const std::string& dir, const std::string& currentDir, std::int64_t pid);
// The folder to record a failed move in: the current state folder, and
// true, when the copy moved the state folder to it meanwhile; else dir.
std::pair<std::string, bool> folderAfterRename(const std::string& dir, const std::string& currentDir);

// The updater for the running program in dir: its location from the
// program's path with the Writable probe, the session's busy flag, the
// machine's fetcher, key, version and starts.
std::shared_ptr<updater> newUpdater(std::shared_ptr<app::App> app, std::shared_ptr<session> sess,
                                    const std::string& dir);

}  // namespace ombix::cmd

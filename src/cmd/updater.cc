/*
 * Finds, verifies and applies new releases of the program while the helper runs. Run repeats the
 * check with pauses that lookSoon can cut short, and CheckNow makes one on demand. Both go through
 * attempt, which hands a verified plan to a task running applyWhenIdle. That task waits for a
 * quiet moment, records the trial, swaps the files, notes the restart and stops the run. The flag
 * working, guarded by mu, stays set from the check to the end of the switch, so one update is
 * under way at a time.
 */
#include "cmd/updater.h"

#include <fmt/format.h>

#include <iostream>

#include "cmd/procenv.h"
#include "cmd/relay.h"
#include "cmd/session.h"
#include "cmd/updatelog.h"
#include "env/env.h"
#include "ombix/version.h"
#include "platform/selfpath.h"
#include "prefs/prefs.h"
#include "selfupdate/log.h"
#include "selfupdate/timing.h"
#include "update/errors.h"
#include "update/http_fetcher.h"
#include "update/manifest.h"
#include "update/signature.h"

namespace ombix::cmd {
namespace {

constexpr const char kProduct[] = "Ombix";

// A release that failed here before, passed over by an automatic check.
const base::Error errSkipped = base::Error::Sentinel("this release failed here before");

class appAdapter : public updateApp {
 public:
  explicit appAdapter(std::shared_ptr<app::App> a) : app_(std::move(a)) {}
  std::string LinkState() override { return app_->Status().State; }
  bool Quiesce(base::Duration idle) override { return app_->Quiesce(idle); }
  void Reopen() override { app_->Reopen(); }
  base::Waitable& Ready() override { return app_->Ready(); }

 private:
  std::shared_ptr<app::App> app_;
};

}  // namespace

std::shared_ptr<updateApp> appView(std::shared_ptr<app::App> app) {
  return std::make_shared<appAdapter>(std::move(app));
}

void kxHold(kxView* kx, const std::function<void(const std::string&)>& log, const std::function<void()>& extra) {
  if (kx) kx->NotifyUpdatePending(kHoldMinutes);
  log(fmt::format("restart held: remote kx sessions are working, at most {} min", kHoldMinutes));
  if (extra) extra();
}

// True means the restart may go ahead. The hold runs from the first busy answer, calls the hook
// once, and is forgotten as soon as a call finds kx idle. With a limit of 10 min, busy at 0, idle
// at 9 and busy again at 10 holds until 20, not until 10.
bool kxGate::operator()() {
  if (!kx_ || !kx_->Busy()) {
    holdStart_.reset();
    return true;
  }
  if (!holdStart_) {
    holdStart_ = clock_.Steady();
    if (hook_) hook_();
  }
  return clock_.Steady() - *holdStart_ >= limit_;
}

// Tells whether trying again soon could help. The errors listed concern the release, the key or
// the build, which a second try would meet again; whatever is not recognised counts as passing.
bool transient(const base::Error& err) {
  for (const base::Error* e : {&update::ErrBadSignature, &update::ErrNoUpdateForSystem, &update::ErrDownloadMismatch,
                               &update::ErrNoUpdateKey, &selfupdate::ErrNoHelperInUpdate}) {
    if (base::Is(err, *e)) return false;
  }
  // Only the server's own "not found" counts: the fetcher's texts also carry
  // ports and times, in which "404" may stand by chance.
  if (update::ServerStatus(err) == 404) return false;
  if (err.Text().find("malformed") != std::string::npos) return false;
  return true;
}

// The switch tasks use a bare pointer to the updater, so they must end before its members go.
updater::~updater() { Wait(); }

void updater::Wait() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard<std::mutex> g(tasksMu_);
    // The list is taken under the lock and joined outside it, so a long join does not block
    // attempt from adding a task. A task must not call Wait itself, as it would join its own
    // thread.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

std::shared_ptr<base::Slot<bool>> updater::wake() {
  std::lock_guard<std::mutex> g(mu);
  // Made on first use, under the lock, so Run and lookSoon share one slot whichever of them comes
  // first.
  if (!soon) soon = std::make_shared<base::Slot<bool>>();
  return soon;
}

// Sleeps until d has passed, ctx ends or the signal is offered. The slot is emptied before
// returning, so offers that came during the pause end this one and do not cut the next short as
// well.
void updater::sleepOrWake(const base::ContextPtr& ctx, base::Slot<bool>& signal, base::Duration d) {
  if (signal.TryTake()) return;
  auto waiting = base::Context::WithCancel(ctx);
  auto id = signal.AddListener([waiting] { waiting->Cancel(); });
  // An offer made after TryTake but before the listener was added would wake nobody. This second
  // look catches it.
  if (!signal.Ready()) clock->Sleep(waiting, d);
  signal.RemoveListener(id);
  waiting->Cancel();
  (void)signal.TryTake();
}

void updater::lookSoon() { wake()->Offer(true); }

std::string updater::address() {
  return updateBase ? updateBase() : relayBase() + "/helper/";
}

bool updater::AutoOn() {
  if (env::Off("AUTOUPDATE")) return false;
  // Read from disk at each call, so a change takes effect at the next check without a restart.
  // Preferences that cannot be loaded leave updates on.
  auto p = prefs::Load(dir);
  return !(p && p->AutoUpdate == "off");
}

base::Status updater::SetAuto(bool on) {
  const char* value = on ? "on" : "off";
  auto stored = prefs::Update(dir, [value](prefs::Prefs& p) { p.AutoUpdate = value; });
  log(std::string("automatic updates turned ") + value);
  if (!stored) return stored.error();
  return base::Ok();
}

std::string updater::Line() {
  std::lock_guard<std::mutex> g(mu);
  return line;
}

void updater::setLine(const std::string& text) {
  {
    std::lock_guard<std::mutex> g(mu);
    line = text;
  }
  // Called after mu is released, so that show may itself ask for Line without a deadlock.
  show(text);
}

void updater::log(const std::string& message) {
  std::cerr << "ombix-app: update: " << message << "\n" << std::flush;
  selfupdate::AppendLog(dir, fmt::format("[{} pid {}] {}", version, pid, message));
}

bool updater::updateBusy() {
  std::lock_guard<std::mutex> g(mu);
  return working;
}

void updater::Run(const base::ContextPtr& ctx) {
  // The loop goes on all the same: attempt turns such a helper away, but its components can still
  // be updated.
  if (!loc.OK) {
    log("this helper cannot replace itself where it is: " + loc.Exe);
    setLine(loc.Why);
  }
  base::Duration wait = selfupdate::Delay(true, *random);
  // Quick retries serve a failing start of the run. The budget is never refilled: once a round
  // ends in another way it is 0, and later failures wait the normal delay.
  int budget = selfupdate::kQuickRetries;
  auto signal = wake();
  for (;;) {
    // The first of: a wake-up, the end of the wait, the end of the run.
    sleepOrWake(ctx, *signal, wait);
    if (ctx->IsDone()) return;
    // Set before the checks below, so that each continue already has its next pause.
    wait = selfupdate::Delay(false, *random);

    if (!AutoOn()) {
      log("automatic updates are off; not looking");
      dropComponentLine();
      budget = 0;
      continue;
    }
    selfupdate::State st = selfupdate::LoadState(dir);
    // This version is still proving itself, so neither a newer release nor the components are
    // touched yet.
    if (st.To == version && (st.Status == "trial" || st.Status == "started")) {
      budget = 0;
      continue;
    }
    auto [text, quick] = attempt(ctx, false);
    std::optional<base::Duration> early;
    // When attempt has handed over a switch, working is still set, and components are left alone
    // until it is over.
    if (!updateBusy()) {
      if (components) {
        early = components(ctx);
      } else if (auto [delay, retry] = updateComponents(ctx); retry) {
        early = delay;
      }
    }
    // A retry asked for by the components goes before the program's quick retry and uses up its
    // budget.
    if (early) {
      wait = *early;
      budget = 0;
    } else if (quick && budget > 0) {
      --budget;
      wait = selfupdate::kQuickRetry;
    } else {
      budget = 0;
    }
  }
}

// Returns the text for the user and whether a quick retry makes sense. An automatic check passes
// over the version marked Skip; a manual one does not.
std::pair<std::string, bool> updater::attempt(const base::ContextPtr& ctx, bool manual) {
  auto pub = update::ParseKey(key);
  if (!pub) {
    log(pub.error().Text());
    return {kNoSelfUpdate, false};
  }
  if (!loc.OK) return {loc.Why, false};
  {
    std::lock_guard<std::mutex> g(mu);
    if (working) return {kUpdateUnderWay, false};
    working = true;
  }
  bool handed = false;
  // Clears working on each return below, unless the switch task has taken it over.
  struct clear {
    updater* u;
    bool* handed;
    ~clear() {
      if (*handed) return;
      std::lock_guard<std::mutex> g(u->mu);
      u->working = false;
    }
  } clearing{this, &handed};

  const std::string from = address();
  log("checking " + from);
  selfupdate::PrepareArgs args{fetch ? fetch : update::HTTPFetcher(),
                               from,
                               version,
                               *pub,
                               update::PlatformKey(),
                               "windows",
                               loc.Exe,
                               selfupdate::DownloadsDir(dir),
                               {}};
  // A release that failed here before is passed over before it is
  // downloaded again; a check the user asked for tries it.
  if (!manual) {
    args.Proceed = [this](const update::Available& rel) -> base::Status {
      if (selfupdate::LoadState(dir).Skip == rel.Version) return errSkipped;
      return base::Ok();
    };
  }
  selfupdate::Prepared p;
  {
    // One time limit covers everything Prepare does, the download included.
    auto limited = base::Context::WithTimeout(ctx, selfupdate::kCheckLimit);
    p = selfupdate::Prepare(limited, args);
    limited->Cancel();
  }
  const std::string rel = p.Release ? p.Release->Version : "";
  if (p.Err) {
    const base::Error& err = *p.Err;
    if (base::Is(err, update::ErrUpToDate)) {
      log("up to date (" + version + ")");
      return {"Ombix is up to date (" + version + ").", false};
    }
    if (base::Is(err, selfupdate::ErrInstallerOnly)) {
      log(fmt::format("{} is published as an installer; not applying it", rel));
      std::string text = fmt::format("Version {} is out: download it from Arvel Studio.", rel);
      setLine(text);
      return {text, false};
    }
    if (base::Is(err, errSkipped)) {
      log(fmt::format("{} failed here before; waiting for a newer one (Check for updates tries it)", rel));
      return {"", false};
    }
    log("check failed: " + err.Text());
    return {"Could not check for updates: " + err.Text(), transient(err)};
  }
  log(fmt::format("{} downloaded and verified ({} files)", rel, p.Plan->Files.size()));
  std::string text =
      fmt::format("Version {} is ready: {} restarts on it when Arvel Studio is not drawing.", rel, kProduct);
  setLine(text);
  base::Duration quiet = manual ? selfupdate::kQuietRequested : selfupdate::kQuietAutomatic;
  // Set before the task exists, since the task clears working itself. If both cleared it, a second
  // check could start while the first release was still waiting to be applied.
  handed = true;
  std::lock_guard<std::mutex> g(tasksMu_);
  tasks_.emplace_back([this, ctx, rel, plan = std::move(*p.Plan), quiet, manual] {
    applyWhenIdle(ctx, rel, plan, quiet, manual);
  });
  return {text, false};
}

std::string updater::CheckNow(const base::ContextPtr& ctx) { return attempt(ctx, true).first; }

void updater::applyWhenIdle(const base::ContextPtr& ctx, const std::string& v, const selfupdate::Plan& plan,
                            base::Duration quiet, bool manual) {
  struct clear {
    updater* u;
    ~clear() {
      std::lock_guard<std::mutex> g(u->mu);
      u->working = false;
    }
  } clearing{this};

  bool turnedOff = false;
  // Made once for the whole wait, because it carries the start of the hold from one poll to the
  // next.
  kxGate gate(kx.get(), *clock, [this, v] {
    kxHold(kx.get(), [this](const std::string& m) { log(m); }, [this, v] {
      setLine(fmt::format("Version {} is ready: {} restarts when the remote kx sessions are done (at most {} minutes).",
                          v, kProduct, kHoldMinutes));
    });
  });
  auto idle = [&]() -> bool {
    if (!manual && !AutoOn()) {
      // Returning true here ends the wait without applying. The app was not quiesced for this
      // answer, so no Reopen is needed.
      turnedOff = true;
      return true;
    }
    // Asked before the gate, so a busy session alone does not start the hold on kx.
    if (sess && sess()) return false;
    if (!gate()) return false;
    // Last, because a yes ends the wait and leaves the app quiesced: from there on, a failed
    // switch has to call Reopen.
    return app->Quiesce(quiet);
  };
  if (!selfupdate::WaitIdle(ctx, idle, selfupdate::kIdleEvery, *clock)) return;
  if (turnedOff) {
    log("automatic updates were turned off; not applying " + v);
    setLine("");
    return;
  }

  log("the helper is idle; applying " + v);
  const bool wasOnline = app->LinkState() == link::kStateOnline;
  // The trial is on disk before the first file is replaced; a record that
  // cannot be saved leaves every file as it was.
  selfupdate::State before = selfupdate::LoadState(dir);
  std::optional<base::Error> unrecorded;
  bool recorded = false;
  auto record = [&](const std::vector<selfupdate::Swapped>& files) -> base::Status {
    // Starts from the stored record, so fields not set here, such as Skip, keep their values.
    selfupdate::State s = before;
    s.Status = "trial";
    s.From = version;
    s.To = v;
    s.Files = files;
    s.Applied = clock->Now();
    s.PID = 0;
    s.Starts = 0;
    s.WasOnline = wasOnline;
    s.Reason.clear();
    auto saved = selfupdate::SaveStateWith(*fs, dir, s);
    if (!saved) {
      // Kept apart from the error of Apply, to tell a record that was not saved from a swap that
      // failed afterwards.
      unrecorded = saved.error();
      return saved;
    }
    recorded = true;
    return base::Ok();
  };
  auto done = selfupdate::Apply(*fs, &plan, record);
  if (!done) {
    app->Reopen();
    if (unrecorded) {
      log("could not record the update, so undoing it: " + unrecorded->Text());
      return;
    }
    // The swap was undone; the record goes back to what it said before.
    if (recorded) (void)selfupdate::SaveStateWith(*fs, dir, before);
    log("could not apply " + v + ": " + done.error().Text());
    setLine("Could not update to " + v + ": " + done.error().Text());
    return;
  }
  for (const selfupdate::Swapped& s : *done) {
    log("replaced " + s.Path + " (previous kept as " + selfupdate::BaseOf(s.Path) + ".previous)");
  }
  {
    // The kind of restart, the swapped files and the version are stored before stop, because the
    // run may begin to end as soon as it is called.
    std::lock_guard<std::mutex> g(mu);
    kind = restartUpdated;
    swapped = *done;
    next = v;
  }
  log("restarting on " + v);
  stop();
}

std::shared_ptr<updater> newUpdater(std::shared_ptr<app::App> app, std::shared_ptr<session> sess,
                                    const std::string& dir) {
  auto u = std::make_shared<updater>();
  u->app = appView(std::move(app));
  // The updater keeps the session alive through this callback. Without a session the check stays
  // empty, and applyWhenIdle skips it.
  if (sess) u->sess = [sess] { return sess->Busy(); };
  u->dir = dir;
  auto exe = platform::ProgramPath();
  // When the program's path cannot be had, Inspect gets an empty one, and its verdict in loc
  // decides whether attempt goes any further.
  u->loc = selfupdate::Inspect(exe ? *exe : std::string(), selfupdate::Writable);
  u->key = std::string(update::updateKey());
  u->version = ombix::kVersion;
  u->pid = processID();
  u->start = selfupdate::Start;
  u->startTrial = selfupdate::StartTrial;
  u->getenv = [](const std::string& name) { return processLookup(name); };
  // A service manager names the login item's label.
  u->labels = autostart::Labels();
  return u;
}

}  // namespace ombix::cmd

// The updater's move to the current program name: the decision at each
// start, the copy under the current name with its login item, the start of
// the copy and the wait for its acknowledgement, the record of a move that
// failed, and the restart that finishes a move once an update is proven.
#include <fmt/format.h>

#include "cmd/handover.h"
#include "cmd/updater.h"
#include "env/env.h"
#include "prefs/prefs.h"
#include "selfupdate/log.h"
#include "selfupdate/rename.h"
#include "selfupdate/timing.h"
#include "store/folders.h"

namespace ombix::cmd {
// The copy may move the state folder as it starts, so its acknowledgement can land in either
// folder. Both are checked, and the pid must match, so an acknowledgement from another process
// does not count.
bool renameAcked(const std::string& dir, const std::string& currentDir, std::int64_t pid) {
  if (selfupdate::RenamedBy(dir, pid)) return true;
  return cleaned(currentDir) != cleaned(dir) && selfupdate::RenamedBy(currentDir, pid);
}

// Asks store::Resolve again which folder is in use. The flag is true only when the two paths
// differ and the current folder wins, which tells rename that the folder it was working in has
// been replaced.
std::pair<std::string, bool> folderAfterRename(const std::string& dir, const std::string& currentDir) {
  if (cleaned(dir) != cleaned(currentDir) && store::Resolve(currentDir, dir) == currentDir) return {currentDir, true};
  return {dir, false};
}

// Either leftover is enough: a program file with a newer name to go to, or a state folder still at
// the legacy path. Prove asks this after an update is proven.
bool updater::renamePending() {
  if (selfupdate::NewName(loc.Exe)) return true;
  std::string legacy = store::LegacyDir();
  return !legacy.empty() && cleaned(dir) == cleaned(legacy);
}

// Records the running version, which rename later compares with its own, so the failure counts
// against this version and a newer one starts with a clean slate. The folder can differ from dir
// when the copy moved the state before it failed; the reason is then written to that folder's log
// too.
void updater::renameFailed(const std::string& folder, const std::string& newName, const std::string& reason) {
  log("could not move to the name " + newName + ": " + reason);
  if (cleaned(folder) != cleaned(dir)) {
    selfupdate::AppendLog(folder, fmt::format("[{} pid {}] could not move to the name {}: {}", version, pid, newName,
                                              reason));
  }
  (void)prefs::Update(folder, [this](prefs::Prefs& p) { p.RenameFailed = version; });
}

// True in the result means another process has taken over and this one must end; false means carry
// on under the present name with the returned lock. That lock can be empty if it was released and
// could not be retaken.
std::pair<bool, instance::Lock> updater::rename(instance::Lock lock, const std::string& lockPath,
                                                const std::string& currentDir, bool renamed) {
  const selfupdate::State state = selfupdate::LoadState(dir);
  const prefs::Prefs saved = prefs::Load(dir).value_or(prefs::Prefs{});
  // An update still on trial for this version is passed on to DecideRename, so that a move does
  // not get mixed up with the proof and its roll-back.
  const bool proving = state.To == version && onTrialOrStarted(state);
  selfupdate::RenameDecision d =
      selfupdate::DecideRename(loc.Exe, loc.OK, !proving, selfupdate::IsTrial(getenv), "login item",
                               selfupdate::UnderLaunchd(getenv, labels), saved.RenameFailed == version, renamed);
  const std::string name = selfupdate::BaseOf(loc.Exe);
  const std::optional<std::string> newName = selfupdate::NewName(loc.Exe);

  // Past this switch newName is dereferenced without a check, so kMove and kCopyOnly must come
  // only when NewName found a name.
  switch (d.Outcome) {
    case selfupdate::RenameOutcome::kKeep:
      if (newName && !d.Reason.empty()) log("keeping the name " + name + " for now: " + d.Reason);
      return {false, std::move(lock)};
    case selfupdate::RenameOutcome::kRemoveOld:
      for (const std::string& path : selfupdate::RemoveOld(*fs, loc.Dir, "windows", false)) {
        log("removed " + path + " (a name before 0.9.0)");
      }
      return {false, std::move(lock)};
    case selfupdate::RenameOutcome::kMove:
    case selfupdate::RenameOutcome::kCopyOnly:
      break;
  }

  base::Result<std::string> copy = selfupdate::CopyAs(*fs, loc.Exe, *newName);
  if (!copy) {
    renameFailed(dir, *newName, copy.error().Text());
    return {false, std::move(lock)};
  }
  if (base::Status twin = selfupdate::CopyTwin(*fs, loc.Dir); !twin) {
    log("could not copy the command-line twin under its new name: " + twin.error().Text());
  }
  // An unset preference counts as on. A user's "off" or the environment switch leaves the login
  // item alone, both here and when a failed move points it back.
  const bool switchLogin = saved.Autostart != "off" && !env::Off("AUTOSTART");
  if (switchLogin) {
    if (base::Status on = loginItems.On(*copy); !on) {
      log("could not point the login item at " + *copy + ": " + on.error().Text());
    } else if (d.Outcome == selfupdate::RenameOutcome::kCopyOnly) {
      loginSet = true;
    }
  }
  if (d.Outcome == selfupdate::RenameOutcome::kCopyOnly) {
    log("copied to " + *copy + "; the login item starts it from the next sign-in (this run stays under its " +
        "login item" + ")");
    return {false, std::move(lock)};
  }

  // Old acknowledgements go before the start, since a reused pid could otherwise make a stale one
  // look like the new copy's.
  selfupdate::ClearRenameAck(dir);
  if (cleaned(currentDir) != cleaned(dir)) selfupdate::ClearRenameAck(currentDir);
  // The copy takes the single-copy lock as it starts.
  lock.Release();
  std::string reason;
  auto started = start(*copy, {std::string(kRenameMarker) + "=" + loc.Exe}, {"run"});
  if (started) {
    std::shared_ptr<selfupdate::Process> proc = *started;
    const int child = proc->PID();
    selfupdate::Verdict v = selfupdate::Watch(
        base::Context::Background(), [this, &currentDir, child] { return renameAcked(dir, currentDir, child); },
        proc->Exited(), renameWait, selfupdate::kWatchPoll);
    if (v == selfupdate::Verdict::Started) {
      log(fmt::format("now running as {} (pid {}); {} goes at a later start", *copy, child, name));
      return {true, instance::Lock()};
    }
    // The child must be gone before the steps below: it could still hold the single-copy lock or
    // be moving the state folder.
    proc->Kill();
    proc->Exited().Wait(base::Context::Background());
    reason = std::string("it ") + selfupdate::String(v);
  } else {
    reason = started.error().Text();
  }

  if (switchLogin) (void)loginItems.On(loc.Exe);
  auto [folder, moved] = folderAfterRename(dir, currentDir);
  renameFailed(folder, *newName, "the copy under the new name would not start: " + reason);
  // This process still works on the old folder path, so a fresh start of the old program takes
  // over on the moved one. If that start fails, this run goes on and tries to retake the lock.
  if (moved) {
    if (start(loc.Exe, {}, {"run"})) {
      selfupdate::AppendLog(currentDir, fmt::format("[{} pid {}] the state folder moved meanwhile; started {} again on it",
                                                    version, pid, name));
      return {true, instance::Lock()};
    }
  }
  auto again = acquire(lockPath);
  if (again) return {false, std::move(*again)};
  if (again.error().Is(instance::ErrAlreadyRunning)) {
    log("another copy took over meanwhile; this one ends");
    return {true, instance::Lock()};
  }
  return {false, instance::Lock()};
}

void updater::restartForRename(const base::ContextPtr& ctx) {
  // Never beside an update: wait for one under way to end, then hold the
  // working flag so that none starts.
  for (;;) {
    {
      // Test and set happen under one lock, so an update cannot begin between them. If the context
      // ends during the wait below, the flag was not taken and needs no release.
      std::lock_guard<std::mutex> g(mu);
      if (!working) {
        working = true;
        break;
      }
    }
    if (ctx->WaitFor(std::chrono::milliseconds(250))) return;
  }
  log("restarting when idle to finish the move to the new names");
  kxGate gate(kx.get(), *clock, [this] { kxHold(kx.get(), [this](const std::string& m) { log(m); }, nullptr); });
  auto idle = [&]() -> bool {
    if (sess && sess()) return false;
    if (!gate()) return false;
    return app->Quiesce(std::chrono::minutes(1));
  };
  if (!selfupdate::WaitIdle(ctx, idle, selfupdate::kIdleEvery, *clock)) {
    std::lock_guard<std::mutex> g(mu);
    working = false;
    return;
  }
  {
    // Both values must be in place before stop(), because Restart reads them at the end of the
    // run. The version stays the same: it is the next start that does the move.
    std::lock_guard<std::mutex> g(mu);
    kind = restartRenamed;
    next = version;
  }
  stop();
  std::lock_guard<std::mutex> g(mu);
  working = false;
}

}  // namespace ombix::cmd

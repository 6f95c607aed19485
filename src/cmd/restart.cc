// The updater's half across two processes: the start-time checks of every
// run, the proof of a new version, the roll-back, and the restart at the end
// of the run.
#include <fmt/format.h>

#include "cmd/exitcode.h"
#include "cmd/updater.h"
#include "selfupdate/timing.h"

namespace ombix::cmd {
namespace {

bool onTrial(const selfupdate::State& s) { return s.Status == "trial" || s.Status == "started"; }

std::vector<std::string> concat(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

bool updater::Startup() {
  if (loc.OK) {
    std::vector<std::string> names = selfupdate::AllBinaries();
    names.push_back(selfupdate::BaseOf(loc.Exe));
    for (const std::string& removed : selfupdate::Cleanup(*fs, loc.Dir, names)) log("removed " + removed);
  }
  selfupdate::State s = selfupdate::LoadState(dir);

  // A start of the old version under an open record of a switch to another
  // one: the switch or its roll-back was cut short (the running program's
  // file goes back first, so this copy is the old one). What the record
  // still has swapped goes back, and the record is closed.
  if (onTrial(s) && s.From == version && s.To != version) {
    base::Status back = selfupdate::Rollback(*fs, s.Files.value_or(std::vector<selfupdate::Swapped>{}));
    if (!back) {
      log("could not go back to " + version + ": " + back.error().Text());
      return false;
    }
    selfupdate::State cleared;
    cleared.Skip = s.Skip;
    (void)selfupdate::SaveState(dir, cleared);
    log(fmt::format("the switch to {} was cut short; staying on {}", s.To, version));
    return false;
  }

  auto [counted, outcome] = selfupdate::OnStart(s, version);
  switch (outcome) {
    case selfupdate::StartOutcome::kCounted:
      log(fmt::format("running {} for the first time after an update from {} (start {})", version, counted.From,
                      counted.Starts));
      (void)selfupdate::SaveState(dir, counted);
      return false;
    case selfupdate::StartOutcome::kRollBack:
      log(fmt::format("{} started {} times without proving healthy; going back to {}", version, counted.Starts - 1,
                      counted.From));
      return rollBack("it did not keep running", counted);
    case selfupdate::StartOutcome::kNothing:
      break;
  }
  if (s.Status == "rolled_back" && s.From == version) {
    setLine(fmt::format("Version {} did not start properly here, so {} went back to {}. Check for updates tries it "
                        "again.",
                        s.To, "Ombix", version));
  }
  return false;
}

void updater::Prove(const base::ContextPtr& ctx) {
  selfupdate::State s = selfupdate::LoadState(dir);
  if (s.To != version || !onTrial(s)) return;
  if (base::WaitFirst(ctx, {&app->Ready()}) != 0) return;
  s.Status = "started";
  s.PID = pid;
  (void)selfupdate::SaveState(dir, s);
  log(version + " is listening for the CAD apps");

  auto online = [this] { return app->LinkState() == link::kStateOnline; };
  base::Status healthy = selfupdate::Healthy(ctx, s.WasOnline, online, selfupdate::kOnlinePoll, selfupdate::kSurvive,
                                             selfupdate::kOnlineLimit, *clock);
  if (!healthy) {
    if (!base::Is(healthy.error(), selfupdate::ErrNotConnectedInTime)) return;
    log(healthy.error().Text());
    if (rollBack("it did not connect", selfupdate::LoadState(dir))) stop();
    return;
  }
  selfupdate::State proved = selfupdate::LoadState(dir);
  proved.Status = "ok";
  (void)selfupdate::SaveState(dir, proved);
  log(fmt::format("updated from {} to {}", proved.From, version));
  lookSoon();
  // An update that came to a program under an older name: the next start
  // moves it, so the helper restarts once it is idle.
  if (renamePending()) restartForRename(ctx);
}

bool updater::rollBack(const std::string& reason, selfupdate::State state) {
  base::Status back = selfupdate::Rollback(*fs, state.Files.value_or(std::vector<selfupdate::Swapped>{}));
  state.Status = "rolled_back";
  state.Skip = state.To;
  if (!back) {
    log("could not go back to " + state.From + ": " + back.error().Text());
    state.Reason = reason + "; the rollback failed: " + back.error().Text();
    (void)selfupdate::SaveState(dir, state);
    return false;
  }
  state.Reason = reason;
  (void)selfupdate::SaveState(dir, state);
  log(fmt::format("went back to {}: {}", state.From, reason));
  std::lock_guard<std::mutex> g(mu);
  kind = restartRolledBack;
  next = state.From;
  return true;
}

base::Status updater::Restart() {
  restartKind k;
  std::string to;
  {
    std::lock_guard<std::mutex> g(mu);
    k = kind;
    to = next;
  }
  if (k == restartNone) return base::Ok();
  const bool manager = selfupdate::UnderLaunchd(getenv, labels);
  if (k == restartRolledBack || k == restartRenamed) {
    log("starting " + to + " again");
    return handOff(loc.Exe, manager);
  }

  auto started = manager ? startTrial(loc.Exe, concat(selfupdate::HandOffEnvs(), selfupdate::TrialEnvs()), {"run"})
                         : start(loc.Exe, selfupdate::HandOffEnvs(), {"run"});
  if (!started) {
    log("the new helper would not start: " + started.error().Text());
    return failedStart(loc.Exe, manager, "it would not start: " + started.error().Text());
  }
  std::shared_ptr<selfupdate::Process> proc = *started;
  const int child = proc->PID();
  log(fmt::format("started {} (pid {}); waiting for it to listen", to, child));
  selfupdate::Verdict v = selfupdate::Watch(
      base::Context::Background(), [this, to, child] { return selfupdate::StartedBy(dir, to, child); },
      proc->Exited(), selfupdate::kWatchLimit, selfupdate::kWatchPoll);
  log(fmt::format("{} {}", to, selfupdate::String(v)));
  if (v != selfupdate::Verdict::Started) {
    proc->Kill();
    proc->Exited().Wait(base::Context::Background());
    return failedStart(loc.Exe, manager, std::string("it ") + selfupdate::String(v));
  }
  if (manager) {
    // The service manager starts the program again, which is now the new
    // version and proves itself as usual.
    proc->Kill();
    proc->Exited().Wait(base::Context::Background());
    return ExitCode(75);
  }
  return base::Ok();
}

base::Status updater::failedStart(const std::string& program, bool manager, const std::string& reason) {
  selfupdate::State s = selfupdate::LoadState(dir);
  {
    std::lock_guard<std::mutex> g(mu);
    if (!s.Files || s.Files->empty()) s.Files = swapped;
    // A record that could not be read still names the two versions.
    if (s.To.empty()) {
      s.From = version;
      s.To = next;
    }
  }
  if (rollBack(reason, s)) return handOff(program, manager);
  return ExitCode(1);
}

base::Status updater::handOff(const std::string& program, bool manager) {
  if (manager) return ExitCode(75);
  auto started = start(program, selfupdate::HandOffEnvs(), {"run"});
  if (!started) {
    log("could not start the helper again: " + started.error().Text());
    return ExitCode(1);
  }
  return base::Ok();
}

}  // namespace ombix::cmd

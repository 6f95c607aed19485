/*
 * Runs the setup tool as a child process and turns its output into one line or an error. Refresh,
 * SetUp and Run each build an environment from the process's own, stripped of the tool's
 * variables, and hand it to runOnce, which checks the program, serializes changing runs and sets
 * the time limit. The Runner they are given does the actual start, ExecRunner being the one that
 * uses real processes. Output from runs that were given a key passes through mask before it goes
 * back to the caller.
 */
#include "coding/runner.h"

#include <atomic>
#include <mutex>

#include "base/files.h"
#include "base/text.h"
#include "platform/process.h"

namespace ombix::coding {

const base::Error ErrNotInstalled = base::Error::Sentinel("ombix-setup is not installed in the app yet");
const base::Error ErrOutOfDate = base::Error::Sentinel("the setup tool on this computer is out of date");
const base::Error ErrNoTools = base::Error::Sentinel("no tool chosen: ombix-setup sets up only the tools named");
const base::Error ErrNoAgent = base::Error::Sentinel("the kx component has no agent in it yet");
const base::Error ErrUpdatesOff = base::Error::Sentinel("automatic updates are off");

namespace {

// Atomics let SetLimits be called while runs are starting on other threads. The limits are read as
// a run starts, so a change doesn't reach a run's deadline once it is set.
std::atomic<base::Duration::rep> runLimit{Limits{}.Run.count()};
std::atomic<base::Duration::rep> graceLimit{Limits{}.Grace.count()};

// Every run that may change the user's tools. The page, the first set-up and
// the daily refresh each start such runs; "off" can only put back settings
// that no other run is rewriting at the same moment.
std::mutex& changeLock() {
  static std::mutex mu;
  return mu;
}

std::string mask(std::string text, std::string_view key) {
  // An empty key would match at every position without moving forward, and the loop below would
  // never end.
  if (key.empty()) return text;
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(key, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out += "[key]";
    from = at + key.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string nameOf(std::string_view entry) {
  auto eq = entry.find('=');
  return std::string(eq == std::string_view::npos ? entry : entry.substr(0, eq));
}

// Gives at least one element, even for empty text: "" gives {""} and "a\n" gives {"a", ""}.
// lastLine relies on this when it calls back().
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    auto nl = text.find('\n', from);
    out.emplace_back(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return out;
}

// The error line of a failed run, key masked.
std::string errorLine(const RunOutput& out, std::string_view key) {
  // Standard error comes first because it holds the tool's own words; the runner's error text
  // stands in only when that is blank.
  std::string t = base::TrimSpace(out.Stderr);
  if (t.empty() && out.Err) t = out.Err->Text();
  return lastLine(mask(std::move(t), key));
}

// One run: the program checked, the lock taken for a changing run, and a
// limit of its own on a context that the caller's end does not reach.
std::optional<RunOutput> runOnce(const std::string& folder, const Runner& runner, std::vector<std::string> env,
                                 const std::vector<std::string>& args, base::Error* err) {
  std::string program = base::JoinPath(folder, kProgram);
  if (!base::FileExists(program)) {
    *err = ErrNotInstalled;
    return std::nullopt;
  }
  std::unique_lock<std::mutex> held;
  // Only the exact single argument "--status" goes without the lock; with anything added to it,
  // the run counts as changing. The lock is held until this function returns.
  if (!(args.size() == 1 && args[0] == "--status")) held = std::unique_lock<std::mutex>(changeLock());
  // Made after the lock is taken, so time spent waiting for another run doesn't use up this run's
  // limit.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), CurrentLimits().Run);
  RunOutput out = runner(ctx, program, foldEnv(env), args);
  ctx->Cancel();
  return out;
}


}  // namespace

std::string joined(const std::vector<std::string>& tools) {
  std::string s;
  for (const auto& t : tools) {
    if (!s.empty()) s += ',';
    s += t;
  }
  return s;
}

Limits CurrentLimits() {
  return Limits{base::Duration(runLimit.load()), base::Duration(graceLimit.load())};
}

void SetLimits(const Limits& l) {
  runLimit.store(l.Run.count());
  graceLimit.store(l.Grace.count());
}

RunOutput ExecRunner(const base::ContextPtr& ctx, const std::string& program, const std::vector<std::string>& env,
                     const std::vector<std::string>& args) {
  platform::Command cmd;
  cmd.Program = program;
  cmd.Args = args;
  cmd.Env = env;
  cmd.Grace = CurrentLimits().Grace;
  auto outcome = platform::Processes::Default().Run(ctx, cmd);
  // A start that gives no outcome takes the same shape as a failed run, so callers need to look
  // only at Err.
  if (!outcome) return RunOutput{"", "", outcome.error()};
  return RunOutput{std::move(outcome->Stdout), std::move(outcome->Stderr), outcome->Failure()};
}

std::vector<std::string> cleanEnv(std::vector<std::string> list) {
  std::erase_if(list, [](const std::string& e) {
    return e.starts_with("OMBIX_API_KEY=") || e.starts_with("OMBIX_BASE_URL=") ||
           e.starts_with("OMBIX_CATALOG_URL=");
  });
  return list;
}

// Keeps the last entry for each name, ignoring ASCII case, so entries appended by a caller win
// over inherited ones: {"Path=a", "X=1", "PATH=b"} becomes {"X=1", "PATH=b"}.
std::vector<std::string> foldEnv(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string name = base::ToLowerASCII(nameOf(list[i]));
    bool later = false;
    for (std::size_t j = i + 1; j < list.size() && !later; ++j) later = base::ToLowerASCII(nameOf(list[j])) == name;
    if (!later) out.push_back(list[i]);
  }
  return out;
}

std::string lastLine(std::string_view text) {
  auto lines = splitLines(base::TrimSpace(text));
  return base::TrimSpace(lines.back());
}

// The first line that matches wins, wherever it stands; otherwise the last line is used. "Your key
// can call 3 models\nDone" gives its first line, "Step 1\nDone" gives "Done".
std::string summary(std::string_view text) {
  for (const auto& raw : splitLines(text)) {
    std::string line = base::TrimSpace(raw);
    if (line.starts_with("Your key can call") || line.find("nothing to refresh") != std::string::npos) {
      return line;
    }
  }
  return lastLine(text);
}

bool tooOld(std::string_view stdout_, std::string_view stderr_) {
  constexpr std::string_view kOld = "flag provided but not defined";
  return stdout_.find(kOld) != std::string_view::npos || stderr_.find(kOld) != std::string_view::npos;
}

base::Result<std::string> Refresh(const base::ContextPtr& ctx, const std::string& folder, const Runner& runner) {
  if (!base::FileExists(base::JoinPath(folder, kProgram))) return ErrNotInstalled;
  // The last point where the caller's context counts: once past it, the run goes on to its own end
  // or limit even if the caller gives up.
  if (ctx->IsDone()) return *ctx->Err();
  base::Error err("");
  auto out = runOnce(folder, runner, cleanEnv(platform::Environ()), {"--refresh"}, &err);
  if (!out) return err;
  // No key was passed to this run, so there is nothing to mask and the cause can be kept, unlike
  // in SetUp.
  if (out->Err) return base::Error::WithCause("ombix-setup --refresh: " + errorLine(*out, ""), *out->Err);
  return summary(out->Stdout);
}

base::Result<std::string> SetUp(const base::ContextPtr& ctx, const std::string& folder, const Runner& runner,
                                const AppKey& key, const std::vector<std::string>& tools) {
  // Without this check the tool would be started with a bare "--only=" that names nothing.
  if (tools.empty()) return ErrNoTools;
  if (!base::FileExists(base::JoinPath(folder, kProgram))) return ErrNotInstalled;
  if (ctx->IsDone()) return *ctx->Err();
  auto env = cleanEnv(platform::Environ());
  env.push_back("OMBIX_API_KEY=" + key.Key);
  env.push_back("OMBIX_BASE_URL=" + key.AnthropicBase);
  base::Error err("");
  auto out = runOnce(folder, runner, std::move(env), {"--yes", "--only=" + joined(tools)}, &err);
  if (!out) return err;
  if (out->Err) {
    // Looked at only after a failure, so the same words in a successful run's output don't matter.
    // It comes before the general error so that callers can tell an outdated tool apart.
    if (tooOld(out->Stdout, out->Stderr)) return ErrOutOfDate;
    // The cause is left out: a runner's own text is not known to be free of the key.
    return base::Error("ombix-setup: " + errorLine(*out, key.Key));
  }
  return summary(mask(out->Stdout, key.Key));
}

RunResult Run(const base::ContextPtr& ctx, const std::string& folder, const Runner& runner,
              const std::vector<std::string>& extra, const std::vector<std::string>& args) {
  std::string key;
  for (const auto& e : extra) {
    // If the key is given twice, the last one is masked, which is also the one foldEnv lets
    // through to the tool.
    if (e.starts_with("OMBIX_API_KEY=")) key = e.substr(std::string_view("OMBIX_API_KEY=").size());
  }
  auto env = cleanEnv(platform::Environ());
  env.insert(env.end(), extra.begin(), extra.end());
  base::Error err("");
  auto out = runOnce(folder, runner, std::move(env), args, &err);
  if (!out) return RunResult{"", err};
  // The output is kept even when the run fails, so the caller gets whatever was printed along with
  // the error.
  RunResult r{mask(out->Stdout, key), std::nullopt};
  if (out->Err) r.Err = tooOld(out->Stdout, out->Stderr) ? ErrOutOfDate : base::Error(errorLine(*out, key));
  return r;
}

}  // namespace ombix::coding

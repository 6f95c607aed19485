// The setup tool runner: "ombix-setup.exe" of the component "ombix-setup" run
// with one of a fixed set of command lines, a cleaned environment that carries
// the user's coding key on keyed runs, a time limit of its own, and rules that
// turn its output into one summary or one error line with the key masked as
// "[key]". Every changing run (all but "--status") holds one process-wide
// lock, so that two of them never rewrite the user's tools at once. The
// functions may be called from any thread; each blocks only its caller.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace ombix::coding {

// The user's coding key as the platform gives it.
struct AppKey {
  std::string Key;            // "key": a secret, never logged or shown
  std::string OpenAIBase;     // "openaiBaseUrl"
  std::string AnthropicBase;  // "anthropicBaseUrl", without a trailing "/"
};

// What one run of a program gave: both outputs whole and how it ended.
struct RunOutput {
  std::string Stdout;
  std::string Stderr;
  std::optional<base::Error> Err;  // nothing when the program exited with 0
};

// Runs program with exactly env and args; every caller passes ExecRunner.
using Runner = std::function<RunOutput(const base::ContextPtr& ctx, const std::string& program,
                                       const std::vector<std::string>& env, const std::vector<std::string>& args)>;

// Starts program plainly with exactly env, collects both outputs and waits.
// When ctx ends the process group is sent an interrupt and killed when it
// still runs after the grace.
RunOutput ExecRunner(const base::ContextPtr& ctx, const std::string& program, const std::vector<std::string>& env,
                     const std::vector<std::string>& args);

// The run's own limit (120 s) and the grace between interrupt and kill
// (10 s). Tests shorten them; nothing else changes them.
struct Limits {
  base::Duration Run = std::chrono::seconds(120);
  base::Duration Grace = std::chrono::seconds(10);
};
Limits CurrentLimits();
void SetLimits(const Limits& l);

extern const base::Error ErrNotInstalled;  // "ombix-setup is not installed in the app yet"
extern const base::Error ErrOutOfDate;     // "the setup tool on this computer is out of date"
extern const base::Error ErrNoTools;       // "no tool chosen: ombix-setup sets up only the tools named"
extern const base::Error ErrNoAgent;       // "the kx component has no agent in it yet"
extern const base::Error ErrUpdatesOff;    // "automatic updates are off"

inline constexpr std::string_view kProgram = "ombix-setup.exe";

// "--refresh", unkeyed: the summary or "ombix-setup --refresh: " + the error line.
base::Result<std::string> Refresh(const base::ContextPtr& ctx, const std::string& folder, const Runner& runner);

// "--yes" "--only=" + tools, keyed: the summary or "ombix-setup: " + the error line.
base::Result<std::string> SetUp(const base::ContextPtr& ctx, const std::string& folder, const Runner& runner,
                                const AppKey& key, const std::vector<std::string>& tools);

// Any command line with extra environment entries (the key pair of a keyed
// action): the whole standard output, also beside an error.
struct RunResult {
  std::string Output;
  std::optional<base::Error> Err;
};
RunResult Run(const base::ContextPtr& ctx, const std::string& folder, const Runner& runner,
              const std::vector<std::string>& env, const std::vector<std::string>& args);

// The helper's environment without the entries the user may have set for the
// tool's key, base address and catalog (exact letter case).
std::vector<std::string> cleanEnv(std::vector<std::string> list);
// Entries whose names differ only in letter case count as one name: the last
// of them stays, at its place.
std::vector<std::string> foldEnv(const std::vector<std::string>& list);

// Tool identifiers as "--only=" takes them: joined with ",".
std::string joined(const std::vector<std::string>& tools);

std::string summary(std::string_view text);
std::string lastLine(std::string_view text);
bool tooOld(std::string_view stdout_, std::string_view stderr_);

}  // namespace ombix::coding

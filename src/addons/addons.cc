// The pass as a whole: the computer's description, the results' wording and
// the order of the steps.
#include "addons/addons.h"

#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "env/env.h"
#include "platform/knownfolders.h"
#include "platform/tasklist.h"

namespace ombix::addons {

// kUnsupported is not counted, so a result with that status never asks for another pass by itself.
bool Result::Pending() const { return Status == kFailed || Status == kNeedsStep || Status == kWaiting; }

bool AnyPending(const std::vector<Result>& results) {
  return std::any_of(results.begin(), results.end(), [](const Result& r) { return r.Pending(); });
}

std::string Result::Message() const {
  const std::string dash = " \u2014 ";
  // With the label "Rhino 8" and the note "restart it", kInstalled reads "Rhino 8 — add-on
  // installed (restart it)"; an empty note drops the brackets.
  auto withNote = [&](const char* what) {
    std::string s = Label + dash + what;
    if (!Note.empty()) s += " (" + Note + ")";
    return s;
  };
  if (Status == kInstalled) return withNote("add-on installed");
  if (Status == kUpdated) return withNote("add-on updated");
  if (Status == kCurrent) return withNote("add-on up to date");
  if (Status == kKeptNewer) return Label + dash + "a newer add-on is installed (kept)";
  if (Status == kFailed) return Label + dash + "could not install the add-on: " + Note;
  // The other statuses, such as kNeedsStep and kWaiting, have no wording of their own, so an empty
  // note would leave the line ending at the dash.
  return Label + dash + Note;
}

namespace {
// An unset variable and an empty one look the same to the callers.
std::string envValue(const char* name) { return env::ProcessLookup(name).value_or(""); }
}  // namespace

Env DefaultEnv(const std::string& version) {
  Env env;
  env.OS = "windows";
  env.Home = platform::HomeDir();
  env.AppData = envValue("APPDATA");
  if (env.AppData.empty() && !env.Home.empty()) {
    env.AppData = base::JoinPath(base::JoinPath(env.Home, "AppData"), "Roaming");
  }
  // Both variables may name one folder, which is then listed twice.
  for (const char* name : {"ProgramFiles", "ProgramW6432"}) {
    std::string dir = envValue(name);
    if (!dir.empty()) env.ProgramDirs.push_back(dir);
  }
  env.Running = running;
  // The version is captured by value because the function outlives this call.
  env.AutoCAD = [version] { return AutoCAD(version); };
  env.Version = version;
  // The lambda supplies the default registry argument, which a std::function of no parameters
  // could not.
  env.RevitYears = [] { return registryRevitYears(); };
  return env;
}

std::vector<Result> Run(const Env& env) {
  std::vector<Result> out = SketchUp(env);
  for (auto& r : Rhino(env)) out.push_back(std::move(r));
  // Calling an empty std::function would throw.
  if (env.AutoCAD) {
    for (auto& r : env.AutoCAD()) out.push_back(std::move(r));
  }
  for (auto& r : Revit(env)) out.push_back(std::move(r));
  return out;
}

const std::vector<std::pair<std::string, std::string>>& runningExe() {
  static const std::vector<std::pair<std::string, std::string>> kTable = {
      {"rhino", "Rhino.exe"}, {"sketchup", "SketchUp.exe"}, {"revit", "Revit.exe"}};
  return kTable;
}

// An app missing from the table, such as "autocad", counts as not running.
bool running(const std::string& app) {
  for (const auto& [name, exe] : runningExe()) {
    if (name == app) return platform::ProcessList::Default().Running(exe);
  }
  return false;
}

}  // namespace ombix::addons

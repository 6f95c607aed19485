// The add-in installer: one pass (Run) puts the helper's add-ins into every
// copy of SketchUp, Rhino, AutoCAD and Revit found for the user and reports
// one Result per program and release. The pass never fails: every problem is
// a status and a note. It keeps no state and takes no locks of its own (the
// caller serialises passes); any thread may run it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/registry.h"

namespace ombix::addons {

// What a pass found for one program and release.
using Status = std::string;
inline const Status kInstalled = "installed";
inline const Status kUpdated = "updated";
inline const Status kCurrent = "current";
inline const Status kKeptNewer = "kept_newer";
inline const Status kUnsupported = "unsupported";
inline const Status kFailed = "failed";
inline const Status kNeedsStep = "needs_step";
inline const Status kWaiting = "waiting";

struct Result {
  std::string App;    // "sketchup", "rhino", "autocad" or "revit"
  std::string Label;  // "SketchUp 2024", "Rhino 8", "AutoCAD", "Revit 2025"
  addons::Status Status;
  std::string Path;  // the folder the add-in goes into; empty for Rhino 7
  std::string Note;
  bool operator==(const Result&) const = default;

  // Failed, needs a step, or waiting: the pass should run again later.
  bool Pending() const;
  // The user's line: the label, " — " and what happened.
  std::string Message() const;
};

bool AnyPending(const std::vector<Result>& results);

// The computer a pass plans for.
struct Env {
  std::string OS;  // "windows"
  std::string Home;
  std::string AppData;
  std::vector<std::string> ProgramDirs;
  std::function<bool(const std::string& app)> Running;  // may be empty
  std::function<std::vector<Result>()> AutoCAD;         // may be empty
  std::string Version;                                  // the helper's version
  std::function<std::vector<int>()> RevitYears;         // may be empty
};

// This computer: OS "windows", the home folder, %APPDATA% (else
// Home/AppData/Roaming), %ProgramFiles% and %ProgramW6432% when set, and the
// process-list running test.
Env DefaultEnv(const std::string& version);

// One pass: SketchUp (one per year, ascending), Rhino, the AutoCAD step when
// the Env has one, then Revit.
std::vector<Result> Run(const Env& env);

// The executable of each app whose running holds the add-in's files.
const std::vector<std::pair<std::string, std::string>>& runningExe();
// Whether the program of app runs now (through the platform's process list).
bool running(const std::string& app);

// One payload file.
struct file {
  std::string rel;  // relative to the install root, forward slashes
  std::string data;
  bool operator==(const file&) const = default;
};

// The files of one embedded tree ("bridges/sketchup", "bridges/rhino",
// "bridges/revit/net48"), their paths relative to root, in byte order.
base::Result<std::vector<file>> embedded(std::string_view root);

// Installs payload into root unless a newer or identical copy is there. The
// version of each side is the first capture of pattern in versionFile.
std::pair<Status, std::optional<base::Error>> installTree(const std::string& root, const std::vector<file>& payload,
                                                          const std::string& packageDir,
                                                          const std::string& versionFile,
                                                          const std::string& pattern);

// Writes data through "<path>.ombix-tmp" (mode 0644) renamed over path.
base::Status writeFile(const std::string& path, std::string_view data);

bool isDir(const std::string& path);

// Version patterns.
inline constexpr const char kSketchUpVersion[] = "VERSION = '([^']+)'";
inline constexpr const char kRhinoVersion[] = "VERSION = \"([^\"]+)\"";
inline constexpr const char kSketchUpFolder[] = "^SketchUp (20\\d\\d)$";
inline constexpr const char kYear[] = "\\b(20\\d\\d)\\b";
inline constexpr const char kRevitManifest[] = "Ombix Arvel ([0-9]+\\.[0-9]+\\.[0-9]+)";

// AutoCAD: the listener bundle in the plug-ins folder; no result when there
// is no plug-ins folder, or neither AutoCAD nor a bundle.
std::vector<Result> AutoCAD(const std::string& version);
std::vector<Result> autocadIn(const std::string& plugins, const std::string& version, bool detected);

// SketchUp.
std::string sketchupUserBase(const Env& env);
std::vector<int> sketchupYears(const Env& env);
std::string SketchUpPlugins(int year, const Env& env);
base::Result<std::vector<file>> sketchupFiles();
std::vector<Result> SketchUp(const Env& env);
// Removes the legacy add-in from a Plugins folder; true when there was one.
bool removeLegacySketchUp(const std::string& plugins);

// Rhino.
std::string rhinoUserDir(const Env& env, const std::string& version);
std::string RhinoScriptsDir(const Env& env);
std::string legacyRhinoScriptsDir(const Env& env);
std::string RhinoSettings(const Env& env);
base::Result<std::vector<file>> rhinoFiles();
std::string RhinoCommand(const std::string& loader);
bool rhinoInstalled(int version, const Env& env);
std::vector<Result> Rhino(const Env& env);

// Revit: the Addins folder of every Revit year gets the manifest
// OmbixArvel.addin and the build's files in OmbixArvel, never while Revit
// runs and never over a newer manifest.
inline constexpr int kFirstRevit = 2024;
inline constexpr int kLastKnownRevit = 2027;
// The years of the registry's HKLM\SOFTWARE\Autodesk\Revit subkeys, in
// both views.
std::vector<int> registryRevitYears(platform::Registry& registry = platform::Registry::Default());
// The distinct years of the Env's RevitYears, the program folders and the
// Addins folders, ascending.
std::vector<int> revitYears(const Env& env);
std::string RevitAddinsDir(int year, const Env& env);
// "net48" up to 2024, "net8" for 2025 and 2026, "net10" from 2027.
std::string RevitTarget(int year);
// The installable files of an embedded build (top-level, not README*); none
// when the build has no OmbixArvel.Revit.dll.
std::optional<std::vector<file>> revitBuild(const std::string& name);
// The build lookup the step uses; revitBuild unless replaced (by tests,
// before any pass runs).
extern std::function<std::optional<std::vector<file>>(const std::string& name)> revitBuildLookup;
std::string revitManifest(const std::string& version);
// One year's install into addins; existing is the manifest found there when
// read is true. Gives the status and its note.
std::pair<Status, std::string> installRevit(const std::string& addins, const std::vector<file>& files,
                                            const std::string& existing, bool read, const Env& env);
std::vector<Result> Revit(const Env& env);

extern const base::Error errNoSettings;
extern const base::Error errSettingsShape;

base::Status ensureStartCommand(const std::string& path, const std::string& command);
base::Result<bool> hasStartCommand(const std::string& path);

struct Edit {
  std::string data;
  bool changed = false;
};
// Adds command to Options/General's StartupCommands entry, changing no byte
// outside the entry's text (or the spot where a missing entry goes).
base::Result<Edit> addStartupCommand(std::string_view data, std::string_view command);
std::string escapeText(std::string_view text);

}  // namespace ombix::addons

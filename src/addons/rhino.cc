// The Rhino step: the Rhino 8 add-in in the user's scripts folder, started
// by a command that the settings editor adds to Rhino's own settings.
#include <filesystem>

#include "addons/addons.h"
#include "base/files.h"
#include "protocol/validator.h"

namespace ombix::addons {
namespace fs = std::filesystem;

// Kept apart from other errors so that Rhino() can tell the user to start Rhino once.
const base::Error errNoSettings = base::Error::Sentinel("Rhino has not written its settings yet");
const base::Error errSettingsShape = base::Error::Sentinel("Rhino's settings file is not in the expected shape");

namespace {

// hasStartCommand spells this name out in its probe, so the two have to change together.
constexpr const char kLoaderName[] = "ombix_arvel_startup.py";

// Rhino runs this at every start; it finds the package beside itself.
constexpr const char kLoader[] =
    "#! python3\n"
    "\"\"\"Ombix Arvel for Rhino 8, by Ombix.\n"
    "\n"
    "Rhino runs this file at every start through Options > General > Command\n"
    "lists; running it again does nothing.\n"
    "\"\"\"\n"
    "import os\n"
    "import sys\n"
    "\n"
    "_here = os.path.dirname(os.path.abspath(__file__))\n"
    "if _here not in sys.path:\n"
    "    sys.path.insert(0, _here)\n"
    "\n"
    "from ombix_arvel_rhino import startup\n"
    "\n"
    "startup.connect()\n";

}  // namespace

std::string rhinoUserDir(const Env& env, const std::string& version) {
  if (env.OS != "windows") {
    return base::JoinPath(env.Home, "Library/Application Support/McNeel/Rhinoceros/" + version);
  }
  return base::JoinPath(base::JoinPath(base::JoinPath(env.AppData, "McNeel"), "Rhinoceros"), version);
}

std::string RhinoScriptsDir(const Env& env) {
  return base::NativePath(base::JoinPath(rhinoUserDir(env, "8.0"), "scripts/OmbixArvel"));
}

std::string legacyRhinoScriptsDir(const Env& env) {
  return base::NativePath(base::JoinPath(rhinoUserDir(env, "8.0"), "scripts/OmbixCAD"));
}

std::string RhinoSettings(const Env& env) {
  return base::NativePath(base::JoinPath(rhinoUserDir(env, "8.0"), "settings/settings-Scheme__Default.xml"));
}

// The carried tree plus two files added here: the protocol schema, taken from the validator, and
// the loader. Both belong to the payload, so installTree compares them too and a changed loader
// leads to an update.
base::Result<std::vector<file>> rhinoFiles() {
  auto files = TRY(embedded("bridges/rhino"));
  files.push_back({"ombix_arvel_rhino/cad-protocol.schema.json", protocol::SchemaJSON()});
  files.push_back({kLoaderName, kLoader});
  return files;
}

// The hyphen runs the command without its dialog, and the underscore takes its English name in any
// language of Rhino. The quotes hold a path with spaces together.
std::string RhinoCommand(const std::string& loader) { return "-_RunPythonScript (\"" + loader + "\")"; }

bool rhinoInstalled(int version, const Env& env) {
  if (isDir(rhinoUserDir(env, std::to_string(version) + ".0"))) return true;
  for (const auto& dir : env.ProgramDirs) {
    const std::string name = "Rhino " + std::to_string(version);
    if (isDir(base::JoinPath(dir, name)) || isDir(base::JoinPath(dir, name + ".app"))) return true;
  }
  return false;
}

// The add-in's files go in first, even while Rhino runs; the start command in the settings then
// decides whether more is needed. That second step can replace the status of the first with
// kNeedsStep or kWaiting.
std::vector<Result> Rhino(const Env& env) {
  if (!rhinoInstalled(8, env)) {
    if (rhinoInstalled(7, env)) return {{"rhino", "Rhino 7", kUnsupported, "", "the add-on needs Rhino 8"}};
    return {};
  }
  Result r{"rhino", "Rhino 8", "", RhinoScriptsDir(env), ""};
  auto payload = rhinoFiles();
  if (!payload.has_value()) {
    r.Status = kFailed;
    r.Note = payload.error().Text();
    return {r};
  }
  auto [status, err] = installTree(r.Path, *payload, "ombix_arvel_rhino", "ombix_arvel_rhino/__init__.py", kRhinoVersion);
  if (err) {
    r.Status = kFailed;
    r.Note = err->Text();
    return {r};
  }
  r.Status = status;
  const std::string legacy = legacyRhinoScriptsDir(env);
  const bool hasLegacy = isDir(legacy);
  // A legacy folder means that an earlier add-on was there, so a fresh install or a current copy
  // is reported as an update. kKeptNewer is left as it is.
  if (hasLegacy && (r.Status == kInstalled || r.Status == kCurrent)) r.Status = kUpdated;

  // Rhino reads the loader's path back from its settings: in Windows'
  // spelling.
  const std::string command = RhinoCommand(base::NativePath(base::JoinPath(r.Path, kLoaderName)));
  const std::string settings = RhinoSettings(env);
  if (!env.Running || !env.Running("rhino")) {
    auto st = ensureStartCommand(settings, command);
    if (!st.has_value()) {
      r.Status = kNeedsStep;
      if (base::Is(st.error(), errNoSettings)) {
        r.Note = "start Rhino once, or add this in Options \u203a General \u203a Command lists: " + command;
      } else {
        r.Note = "add this in Rhino's Options \u203a General \u203a Command lists: " + command;
      }
    } else if (hasLegacy) {
      // The old folder goes after the new command is in the settings; if that edit fails, it
      // stays. Should the removal fail, the next pass finds the folder and tries again.
      std::error_code ec;
      fs::remove_all(base::FsPath(legacy), ec);
    }
  } else {
    // With Rhino running the settings are read but not written. A missing command, unreadable
    // settings or a legacy folder leave work for a later pass; otherwise the status of the file
    // step stands.
    auto has = hasStartCommand(settings);
    if (!has.has_value() || !*has || hasLegacy) {
      r.Status = kWaiting;
      r.Note = "close Rhino and Ombix finishes setting it up";
    }
  }
  return {r};
}

base::Status ensureStartCommand(const std::string& path, const std::string& command) {
  auto data = base::ReadFile(path);
  if (!data.has_value()) {
    if (base::Is(data.error(), base::ErrNotFound)) return errNoSettings;
    return data.error();
  }
  auto edit = TRY(addStartupCommand(*data, command));
  // An edit without a change ends here, so a repeated pass does not overwrite the backup with
  // settings that were already edited.
  if (!edit.changed) return base::Ok();
  // The backup first: without it the settings are not touched.
  TRY(writeFile(path + ".ombix-backup", *data));
  return writeFile(path, edit.data);
}

base::Result<bool> hasStartCommand(const std::string& path) {
  auto data = TRY(base::ReadFile(path));
  // Tries the edit in memory with a probe command that names the loader. No change means that a
  // start command is already there, and a refused edit counts as none; nothing is written.
  auto edit = addStartupCommand(data, "x ombix_arvel_startup.py");
  return edit.has_value() && !edit->changed;
}

}  // namespace ombix::addons

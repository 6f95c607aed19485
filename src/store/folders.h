// The per-user state folders: the current one ("Ombix App"), the legacy one
// that earlier releases used ("Ombix Arvel", moved once to the current name),
// the oldest ("Ombix CAD", only looked at for a copy that still runs from
// it), the export folder under Documents and the path handed to the
// single-copy lock. All lie under the local application-data base:
// LOCALAPPDATA as it is when set, else "AppData/Local" under the home folder.
// Folders are made owner-only. Every function reads the environment at each
// call and may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace ombix::store {

inline constexpr const char kCurrentName[] = "Ombix App";
inline constexpr const char kLegacyName[] = "Ombix Arvel";
inline constexpr const char kOldestName[] = "Ombix CAD";

struct StatePaths {
  std::string Current;
  std::string Legacy;
};

// The current and the legacy state folder; makes nothing.
base::Result<StatePaths> Paths();
// The legacy state folder, or "" when Paths fails.
std::string LegacyDir();
// The oldest state folder, or "" when the base is unknown.
std::string OlderDir();
// "Ombix Arvel.lock" beside the folders.
base::Result<std::string> LockPath();

// True when a status query on path succeeds and says it is a folder.
bool FolderExists(const std::string& path);

// current when it exists or legacy does not, else legacy.
std::string Resolve(const std::string& current, const std::string& legacy);

// Makes path and its parents (0700) and sets path's permissions to 0700 again,
// also when it existed; gives path.
base::Result<std::string> Dir(const std::string& path);

// Dir(Resolve(current, legacy)): the state folder in use, made.
base::Result<std::string> DefaultDir();

// Where MigrateDir leaves the caller: the folder to run on ("" only when
// not even the legacy folder could be made), whether the legacy folder was
// moved, and what went wrong (the folder may still be usable).
struct Migration {
  std::string Dir;
  bool Moved = false;
  std::optional<base::Error> Err;
};

// Says, given the legacy folder, that it must stay where it is for now.
using Hold = std::function<bool(const std::string& legacy)>;

// Moves the legacy folder to the current name in one rename, unless the
// current folder exists, the legacy one does not, or hold keeps it; a move
// that fails leaves the caller on the legacy folder and is tried again at the
// next start.
Migration MigrateDir(const std::string& current, const std::string& legacy, const Hold& hold = nullptr);

// "Ombix App/exports" under the Documents folder (XDG_DOCUMENTS_DIR, else
// "Documents" under home), unless only the legacy "Ombix Arvel/exports"
// exists; makes nothing.
std::string ExportDir(const std::string& home);

}  // namespace ombix::store

/*
 * Finds, creates and migrates the state folders. The naming functions only join paths onto the
 * local application-data base, and Resolve chooses between the current and the legacy form by what
 * exists on disk. Dir is the step that creates a folder and narrows its permissions; DefaultDir
 * and MigrateDir both end in it, so the folder they hand out has been through it.
 */
#include "store/folders.h"

#include <filesystem>

#include "base/fileio.h"
#include "base/files.h"
#include "platform/knownfolders.h"

namespace ombix::store {
namespace {

using base::Error;
using base::JoinPath;

base::Result<std::string> localAppData() {
  std::string dir = platform::LocalAppDataDir();
  if (dir.empty()) return Error("the home folder cannot be found");
  return dir;
}

// Works on the text alone: "/a/b/" loses its last slash and gives "/a", "/a" gives "/", and a bare
// "a" gives ".".
std::string parentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

base::Result<StatePaths> Paths() {
  std::string base = TRY(localAppData());
  return StatePaths{JoinPath(base, kCurrentName), JoinPath(base, kLegacyName)};
}

std::string LegacyDir() {
  auto p = Paths();
  return p.has_value() ? p->Legacy : "";
}

std::string OlderDir() {
  auto base = localAppData();
  return base.has_value() ? JoinPath(*base, kOldestName) : "";
}

// Built on the legacy name whichever folder is in use, so the path stays the same across the move.
base::Result<std::string> LockPath() {
  std::string base = TRY(localAppData());
  return JoinPath(base, std::string(kLegacyName) + ".lock");
}

bool FolderExists(const std::string& path) {
  std::error_code ec;
  // With the error code passed in, a failed query gives false instead of throwing.
  return std::filesystem::is_directory(base::FsPath(path), ec);
}

std::string Resolve(const std::string& current, const std::string& legacy) {
  if (FolderExists(current) || !FolderExists(legacy)) return current;
  return legacy;
}

base::Result<std::string> Dir(const std::string& path) {
  TRY(base::MakePrivateDirs(path));
  // A folder made by someone else, or by an older release, may be wider.
  TRY(base::RestrictToOwner(path));
  return path;
}

base::Result<std::string> DefaultDir() {
  StatePaths p = TRY(Paths());
  return Dir(Resolve(p.Current, p.Legacy));
}

Migration MigrateDir(const std::string& current, const std::string& legacy, const Hold& hold) {
  // Ends every outcome of MigrateDir by preparing the folder to run on. An error passed in is kept
  // even if Dir fails too, as it is the earlier cause; m.Dir then stays empty.
  auto onFolder = [](const std::string& path, bool moved, std::optional<Error> err) {
    Migration m;
    m.Moved = moved;
    auto dir = Dir(path);
    if (dir.has_value()) {
      m.Dir = *dir;
    } else if (!err) {
      err = dir.error();
    }
    m.Err = std::move(err);
    return m;
  };
  if (FolderExists(current) || !FolderExists(legacy)) return onFolder(current, false, std::nullopt);
  // Asked only once a move is otherwise due, so hold is not called when there is nothing to move.
  if (hold && hold(legacy)) return onFolder(legacy, false, std::nullopt);
  // A rename does not create missing parents, so the target's parent must exist first.
  if (auto made = base::MakePrivateDirs(parentOf(current)); !made.has_value()) {
    return onFolder(legacy, false, made.error());
  }
  if (auto moved = base::Rename(legacy, current); !moved.has_value()) {
    const Error& cause = moved.error();
    return onFolder(legacy, false,
                    Error::WithCause(fmt::format("could not move {} to {} (tried again at the next start): {}", legacy,
                                                 current, cause.Text()),
                                     cause));
  }
  // Dir runs on the moved folder too, because a rename keeps its old, perhaps wider, permissions.
  return onFolder(current, true, std::nullopt);
}

std::string ExportDir(const std::string& home) {
  std::string docs = platform::DocumentsDir();
  if (docs.empty()) docs = JoinPath(home, "Documents");
  std::string current = JoinPath(JoinPath(docs, kCurrentName), "exports");
  std::string legacy = JoinPath(JoinPath(docs, kLegacyName), "exports");
  // The "exports" folders themselves are compared: an "Ombix App" folder without one still yields
  // an existing legacy export folder.
  return Resolve(current, legacy);
}

}  // namespace ombix::store

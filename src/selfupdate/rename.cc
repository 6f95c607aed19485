/*
 * Decides whether a program under an older name moves to the current one, and does the file work.
 * DecideRename touches no files and only gives an outcome; CopyAs and CopyTwin create the files
 * under the current names, both through copyBytes, which stages, checks, renames and flushes.
 * RemoveOld deletes the older windowed programs and leaves the command-line twins in place.
 */
#include "selfupdate/rename.h"

#include "base/files.h"
#include "base/text.h"
#include "selfupdate/swap.h"

namespace ombix::selfupdate {
namespace {

constexpr const char kCurrent[] = "ombix-app.exe";
constexpr const char kCurrentCli[] = "ombix-app-cli.exe";
// In order of preference: CopyTwin takes the first one that is there.
const char* const kOlderCli[] = {"ombix-arvel-cli.exe", "zorbel-cli.exe"};
const char* const kOlder[] = {"ombix-arvel.exe", "zorbel.exe"};

bool exists(FS& fs, const std::string& path) { return fs.Stat(path).has_value(); }

}  // namespace

std::string baseName(const std::string& path) { return base::ToLowerASCII(BaseOf(path)); }

std::optional<std::string> NewName(const std::string& path) {
  const std::string name = baseName(path);
  if (name == "ombix-arvel.exe" || name == "zorbel.exe") return std::string(kCurrent);
  if (name == "ombix-arvel-cli.exe" || name == "zorbel-cli.exe") return std::string(kCurrentCli);
  if (name == "ombix-arvel" || name == "zorbel") return std::string("ombix-app");
  return std::nullopt;
}

// The first rule that matches decides, so their order matters: /p/ombix-arvel.exe with both
// failedBefore and underAgent set gives kKeep, not kCopyOnly.
RenameDecision DecideRename(const std::string& exe, bool writable, bool notProving, bool trial,
                            const std::string& supervisor, bool underAgent, bool failedBefore, bool renamedStart) {
  using enum RenameOutcome;
  if (trial) return {kKeep, "a trial start under the " + (supervisor.empty() ? std::string("its supervisor") : supervisor)};
  if (!notProving) return {kKeep, "an update of this version is still proving itself"};
  if (!writable) return {kKeep, "the helper's folder cannot be written to"};
  const std::string name = baseName(exe);
  if (NewName(exe)) {
    if (name.find("-cli") != std::string::npos) {
      return {kKeep, "the command-line twin keeps its name (a harness may be registered with it)"};
    }
    if (failedBefore) return {kKeep, "the rename failed here before; it is not tried again by itself"};
    if (underAgent) return {kCopyOnly, ""};
    return {kMove, ""};
  }
  // Compared whole, so ombix-app-cli.exe falls here too and keeps its name.
  if (name != "ombix-app" && name != kCurrent) return {kKeep, "a helper renamed by the person keeps its name"};
  if (renamedStart) return {kKeep, "the old names go at a later start"};
  return {kRemoveOld, ""};
}

base::Result<std::string> copyBytes(FS& fs, std::string_view bytes, const std::string& target) {
  const std::string name = BaseOf(target);
  // Equal bytes return before anything is written, so a repeated call leaves the target untouched.
  if (auto had = fs.ReadFile(target); had && *had == bytes) return target;
  const std::string staged = target + ".new";
  if (exists(fs, staged)) (void)fs.Remove(staged);
  if (base::Status st = fs.WriteFile(staged, bytes, 0755); !st) return base::Wrapf(st.error(), "could not write {}", name);
  // Checked while still under the staged name: a bad copy is dropped and the old target stays as
  // it was.
  if (auto back = fs.ReadFile(staged); !back || *back != bytes) {
    (void)fs.Remove(staged);
    return base::Errorf("the copy {} does not match the running helper", name);
  }
  if (base::Status st = fs.Rename(staged, target); !st) {
    (void)fs.Remove(staged);
    return base::Wrapf(st.error(), "could not put {} in place", name);
  }
  // The login item is pointed at the copy next: its name must be on disk
  // before that, or a power cut leaves the login item naming nothing.
  if (base::Status st = fs.SyncDir(DirOf(target)); !st) return base::Wrapf(st.error(), "could not flush the folder of {}", name);
  return target;
}

base::Result<std::string> CopyAs(FS& fs, const std::string& exe, const std::string& name) {
  auto bytes = fs.ReadFile(exe);
  if (!bytes) return base::Wrapf(bytes.error(), "could not read the running helper");
  return copyBytes(fs, *bytes, JoinIn(DirOf(exe), name));
}

base::Status CopyTwin(FS& fs, const std::string& dir) {
  const std::string twin = JoinIn(dir, kCurrentCli);
  // Presence is enough; a twin with other bytes is not updated.
  if (exists(fs, twin)) return base::Ok();
  for (const char* older : kOlderCli) {
    const std::string path = JoinIn(dir, older);
    if (!exists(fs, path)) continue;
    // A read error ends the call; the next older twin is not tried.
    std::string bytes = TRY(fs.ReadFile(path));
    TRY(copyBytes(fs, bytes, twin));
    return base::Ok();
  }
  // Having no twin at all is not an error.
  return base::Ok();
}

std::vector<std::string> RemoveOld(FS& fs, const std::string& dir, const std::string& os, bool link) {
  // Only the Windows edition is built: its older names are files to remove.
  (void)os;
  (void)link;
  std::vector<std::string> removed;
  for (const char* older : kOlder) {
    for (std::string& path : Cleanup(fs, dir, {older})) removed.push_back(std::move(path));
    const std::string path = JoinIn(dir, older);
    const std::string previous = path + ".previous";
    if (exists(fs, previous) && fs.Remove(previous)) removed.push_back(previous);
    // The Regular test spares a folder of that name. A file that cannot be removed is merely
    // missing from the result.
    if (auto info = fs.Stat(path); info && info->Regular && fs.Remove(path)) removed.push_back(path);
  }
  return removed;
}

}  // namespace ombix::selfupdate

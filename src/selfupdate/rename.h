// The move from an older program name to the current one: which names are
// older, the decision at each start, the copies under the current name
// (the program and its command-line twin) and the removal of the older
// program files at a later start. Every file operation goes through FS; the
// acknowledgement that a copy writes once it runs is in state.h. Nothing
// here locks: the start-up calls these on its own thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "selfupdate/fs.h"

namespace ombix::selfupdate {

// The last element of a path in lower case, as program names are compared.
std::string baseName(const std::string& path);

// The current name for an older program name ("ombix-arvel.exe" and
// "zorbel.exe" give "ombix-app.exe", their "-cli" twins "ombix-app-cli.exe",
// the names without ".exe" "ombix-app"); nothing for any other name.
std::optional<std::string> NewName(const std::string& path);

enum class RenameOutcome {
  kKeep = 0,       // keep the name for now
  kMove = 1,       // copy, point the login item at the copy, start it and end
  kCopyOnly = 2,   // copy and point the login item only; a service manager restarts
  kRemoveOld = 3,  // remove the program files under the older names
};

struct RenameDecision {
  RenameOutcome Outcome = RenameOutcome::kKeep;
  std::string Reason;  // for kKeep; may be empty
};

// Whether and how the program at exe moves to its current name. writable:
// its folder can be written; notProving: no update of this version proves
// itself; trial: a trial start, whose supervisor is named by supervisor;
// underAgent: a service manager started the program; failedBefore: the move
// failed for this version before; renamedStart: this copy was started by a
// move.
RenameDecision DecideRename(const std::string& exe, bool writable, bool notProving, bool trial,
                            const std::string& supervisor, bool underAgent, bool failedBefore, bool renamedStart);

// Puts bytes under target unless it holds exactly them already: through
// target + ".new" (mode 0755), read back, renamed over target, and the
// folder flushed, so that once this succeeds the file survives a power cut
// (the login item is pointed at it next). Gives target.
base::Result<std::string> copyBytes(FS& fs, std::string_view bytes, const std::string& target);

// Copies the running program file exe to name in its own folder; gives the
// copy's path.
base::Result<std::string> CopyAs(FS& fs, const std::string& exe, const std::string& name);

// Puts the command-line twin under "ombix-app-cli.exe" in dir when only an
// older twin is there ("ombix-arvel-cli.exe" first, then "zorbel-cli.exe").
// The older twins stay: a coding assistant may be registered with them.
base::Status CopyTwin(FS& fs, const std::string& dir);

// Removes the windowed program files under the older names in dir
// ("ombix-arvel.exe", then "zorbel.exe"): the leftovers of earlier switches,
// the ".previous" copy and the plain file itself; gives the paths removed.
// The older command-line twins are not touched. On this system (os
// "windows") no link is put under an older name, whatever link says.
std::vector<std::string> RemoveOld(FS& fs, const std::string& dir, const std::string& os, bool link);

}  // namespace ombix::selfupdate

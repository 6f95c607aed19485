// The start-up's tests of the copies around it: whether this copy was handed
// over by an older process (an update, a roll-back, a restart, a move to the
// current name), whether an older copy still runs from a legacy state folder,
// and whether the legacy state folder must stay where it is for now. Called
// on the start-up's thread.
#pragma once

#include <string>
#include <string_view>

#include "cmd/procenv.h"
#include "selfupdate/state.h"
#include "store/folders.h"

namespace ombix::cmd {

// The start-up's own markers (the update markers are selfupdate's).
inline constexpr const char kRenameMarker[] = "OMBIX_APP_RENAMED_FROM";
inline constexpr const char kLockExitMarker[] = "OMBIX_APP_LOCK_EXIT";

// True when the update state's status is "trial" or "started".
bool onTrialOrStarted(const selfupdate::State& s);

// A folder path in a form that compares: lexically normal, no trailing
// separator.
std::string cleaned(const std::string& path);

// True when one of the trial markers is exactly "1".
bool isTrialStart(const Lookup& lookup);

// True when, in this order: a trial marker is "1"; the rename marker is set;
// a hand-off marker is "1"; or the update state of the current or the legacy
// folder names version as "to" with the status "trial" or "started".
bool handedOverTo(std::string_view version, const Lookup& lookup, const store::StatePaths& folders);

// True when an older copy runs from other: the folders differ, other's
// bridge file can be read, its bytes differ from those of current's (a
// running helper that mirrors its bridge file writes the same bytes to both),
// it names a port and a token, and the helper there answers "apps" within
// 2 s.
bool olderHelperRunning(const std::string& current, const std::string& other);

// True when the legacy folder must stay for now: an update recorded in it is
// on trial or started, or the AutoCAD listener is alive in its "autocad-ipc"
// folder (which the legacy folder's update log then says).
bool holdOldFolder(const std::string& legacy);

}  // namespace ombix::cmd

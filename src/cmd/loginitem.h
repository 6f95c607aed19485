// The login item as the command line and the start-up use it: which program
// file the item starts, and the "autostart" command, which changes the item
// only (never the "autostart" preference). Runs on the caller's thread.
#pragma once

#include <span>
#include <string>

#include "base/result.h"

namespace ombix::cmd {

inline constexpr const char kAutostartUsage[] = "usage: ombix-app autostart on|off";

// The running program's path with symbolic links resolved (when that
// works), checked by autostart::Target against this system's temporary
// folder.
base::Result<std::string> loginTarget();

// The system's temporary folder (platform::TempDir).
std::string tempFolder();

// "autostart on" or "autostart off".
base::Status autostartCommand(std::span<const std::string> args);

}  // namespace ombix::cmd

// The path of this program's own file, as the system names it. Read once, the
// first time it is asked for, and kept: a program that is moved or replaced
// while it runs (an update swaps the file) still reports where it was
// started from. Safe from any thread.
#pragma once

#include <string>

#include "base/result.h"

namespace ombix::platform {

// The absolute path of the running program's file; an error when the system
// does not say.
base::Result<std::string> ProgramPath();
// The same, asked of the system anew (GetModuleFileNameW on Windows,
// /proc/self/exe elsewhere).
base::Result<std::string> ReadProgramPath();

}  // namespace ombix::platform

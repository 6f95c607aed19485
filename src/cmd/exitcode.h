// The exit code as an error: a command (or the helper's run) that must end
// the process with a given status returns one, and main ends with that code
// and prints nothing, also when the error was wrapped on its way up.
#pragma once

#include <optional>

#include "base/error.h"

namespace ombix::cmd {

// The detail that an exit-code error carries.
struct exitCode {
  int Code = 0;
};

// An error whose text is "exit status %d" and which carries the code.
base::Error ExitCode(int code);

// The code carried by err or one of its causes, or nothing.
std::optional<int> ExitCodeOf(const base::Error& err);

}  // namespace ombix::cmd

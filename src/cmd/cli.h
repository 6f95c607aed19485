// The command line: the site option, the command switch and the rule that
// turns a command's result into the process's exit code and error line.
// Commands run on the main thread; originFlag may be read from any thread.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace ombix::cmd {

// The site given with "--origin", or "" when none was given.
std::string originFlag();

// The arguments after the leading site options ("--origin SITE" or
// "--origin=SITE", repeated; the last one wins), which set originFlag. A lone
// "--origin" at the end is not an option.
std::vector<std::string> takeOrigin(std::span<const std::string> args);

// Runs the command that args (without the program name) name; no word at all
// runs the helper.
base::Status run(std::span<const std::string> args);

// The process's exit code for a command's result: 0 for success, the code of
// an exit-code error (also a wrapped one) with nothing printed, else 1 after
// the line "ombix-app: <error>" on err.
int exitStatus(const base::Status& result, std::ostream& err);

// The error of a word that names no command: "unknown command %q".
base::Error unknownCommand(const std::string& word);

}  // namespace ombix::cmd

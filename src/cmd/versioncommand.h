// The "version" command ("--version" and "-v" too) and the version texts of
// the tray and the Coding tools page: the program's version and, from the
// component store of a state folder, those of the coding agent "kx" and the
// coding setup tool "ombix-setup". Reading a version changes nothing on
// disk. Any thread.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "base/result.h"

namespace ombix::cmd {

// Prints the version on out; with exactly "--all" also "kx <version>" and
// "ombix-setup <version>" for those installed in the store of stateDir (none
// when stateDir is empty). Any other argument prints the usage line on err
// and gives the exit code 2.
base::Status versionCommand(std::span<const std::string> args, const std::string& stateDir, std::ostream& out,
                            std::ostream& err);

// The state folder in use (the current one, else the legacy one) when args
// are exactly "--all" and it exists as a folder; otherwise "". Makes nothing.
std::string versionStateDir(std::span<const std::string> args);

// The installed (kx, ombix-setup) versions in the store of stateDir; empty
// for what is not installed, both empty without a folder.
std::pair<std::string, std::string> componentVersions(const std::string& stateDir);

// The tray's version item: "Ombix <version> · kx <version>", or
// "Ombix <version> · kx not installed".
std::string versionLine(const std::string& stateDir);

// The Coding tools page's versions: (program, kx, ombix-setup).
std::tuple<std::string, std::string, std::string> appVersions(const std::string& stateDir);

}  // namespace ombix::cmd

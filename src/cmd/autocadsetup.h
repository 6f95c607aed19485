// The "autocad install|uninstall" command: the listener bundle put into or
// taken out of AutoCAD's plug-ins folder, under the add-on pass's lock as
// every writer of add-in files. Any thread; one call at a time per process.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "base/result.h"

namespace ombix::cmd {

inline constexpr const char kAutoCADUsage[] = "usage: ombix-app autocad install|uninstall";

// Installs (install true) or removes the bundle; print gets the user's line.
base::Status autocadSetup(bool install, const std::function<void(const std::string&)>& print);

// The command with its words after "autocad".
base::Status autocadCommand(std::span<const std::string> words, const std::function<void(const std::string&)>& print);

}  // namespace ombix::cmd

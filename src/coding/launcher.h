// The "kx" command for the user's shells: a batch launcher "kx.cmd" in
// ".local/bin" of the home folder that always starts the current version of
// the kx component, written over nothing but an earlier launcher of ours or
// the launcher of the maker's shell installer. Safe from any thread; two
// writers at once leave one whole launcher.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ombix::coding {

// The comment line that the maker's shell installer puts in its launcher
// (a build setting).
std::string_view KxShMarker();

// The launcher's text for the components folder.
std::string launcher(std::string_view components);
// The text is the launcher of the maker's shell installer.
bool isKxShLauncher(std::string_view text);

// Path is the launcher's path; Err names why it was not written.
struct LauncherResult {
  std::string Path;
  bool TookOver = false;
  std::optional<base::Error> Err;
};
// agent is the kx component's current folder (its "bin/kx.exe").
LauncherResult InstallLauncherTakeover(const std::string& home, const std::string& components,
                                       const std::string& agent);
std::optional<base::Error> InstallLauncher(const std::string& home, const std::string& components,
                                           const std::string& agent);

}  // namespace ombix::coding

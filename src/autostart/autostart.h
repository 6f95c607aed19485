// The login item: a value under the current user's Run key that starts the
// helper with the command "run" at login, registered, found and removed
// through the system tool "reg", and the rule for which program file such an
// item may start. A Manager holds no state of its own; its calls may come
// from any thread, each one waiting for the "reg" runs it makes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombix::autostart {

inline constexpr const char kRunKey[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The current label, which is written, then the two labels of earlier
// releases, which are only looked for and removed.
std::vector<std::string> Labels();

// Runs a program with its arguments; an error when it does not succeed.
using Runner = std::function<base::Status(const std::string& name, const std::vector<std::string>& args)>;

struct Manager {
  std::string OS = "windows";
  std::string Home;
  Runner Run;

  // Registers the item for the program exe (an absolute path), after the
  // items of the older labels are gone.
  base::Status On(const std::string& exe) const;
  // Removes the items under every label; all are tried, the first error is
  // given.
  base::Status Off() const;
  // Whether an item exists under any label. A failing query counts as none.
  bool Enabled() const;

  // Whether the item exists: only reg's not-found answer means it does not;
  // any other failure is an error.
  base::Result<bool> has(const std::string& label) const;
  base::Status remove(const std::string& label) const;
};

// The manager of this computer: "windows", the user's home, execRunner.
Manager Default();

// The program the item may start for exe, or why there is none.
base::Result<std::string> Target(std::string_view os, const std::string& exe, const std::string& tempDir);
// Whether exe runs from a temporary place (tempDir, or inside a zip archive).
bool Temporary(std::string_view os, const std::string& exe, const std::string& tempDir);

// Runs name with args and waits; a failure reads "%s: %w: %s" with the name,
// how the run ended and its standard error trimmed (for "reg", its standard
// output when it printed no error there). "reg" is platform::RunSystemReg:
// reg.exe on Windows, the registry of platform/registry.h elsewhere.
base::Status execRunner(const std::string& name, const std::vector<std::string>& args);

// Whether an error of the runner is reg's answer that the value does not exist.
bool isNotFound(const base::Error& err);

}  // namespace ombix::autostart

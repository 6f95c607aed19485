// Desktop dialogs: the program and arguments that show a question, a line
// entry or a notice on this desktop (zenity, the title and text shown as
// plain text, each passed as one argument so that nothing in them is read as
// an option or markup), and whether there is a display to show them on. The
// dialogs run through Processes, whose FakeProcesses stands in for them in
// tests. On Windows a short PowerShell script shows the box: it reads the
// title and text from the environment entries CAD_TITLE and CAD_TEXT, so
// that nothing in them reaches the script's source, and a question writes
// the name of the button pressed. Pure functions; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombix::platform {

enum class DialogKind {
  kAsk,     // Yes and No, No the default, a warning icon; exit status 0 means Yes
  kPrompt,  // a line of text, written on standard output; exit status 0 means OK
  kTell,    // one OK button and an information icon
};

struct DialogCommand {
  std::string Program;
  std::vector<std::string> Args;
};

DialogCommand DialogFor(DialogKind kind, std::string_view title, std::string_view text);

// Whether a question's run (its output trimmed, or how it failed) answers
// Yes: zenity's exit status 0; on Windows the output "Yes" of a run that
// succeeded.
bool DialogSaysYes(const base::Result<std::string>& run);

// Given by whoever runs dialogs when the desktop has no display.
extern const base::Error ErrNoDisplay;

// True when DISPLAY or WAYLAND_DISPLAY names a display; lookup reads the
// environment (this process's when absent). Always true on Windows, whose
// desktop is there for every program a user runs.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
bool HasDisplay(const EnvLookup& lookup = nullptr);

}  // namespace ombix::platform

/*
 * Builds the zenity command for each kind of dialog and reads the answer to a question. Nothing is
 * started here: the caller runs the command and passes the result to DialogSaysYes.
 */
#include "platform/dialogs.h"

#include <cstdlib>

namespace ombix::platform {

DialogCommand DialogFor(DialogKind kind, std::string_view title, std::string_view text) {
  DialogCommand c;
  c.Program = "zenity";
  // "--name=value" in one argument: a value that begins with "-" stays a value.
  std::string t = "--title=" + std::string(title);
  std::string x = "--text=" + std::string(text);
  switch (kind) {
    case DialogKind::kAsk:
      c.Args = {"--question", "--no-markup", t, x, "--ok-label=Yes", "--cancel-label=No", "--default-cancel",
                "--icon-name=dialog-warning"};
      break;
    case DialogKind::kPrompt:
      c.Args = {"--entry", "--no-markup", t, x, "--entry-text="};
      break;
    case DialogKind::kTell:
      c.Args = {"--info", "--no-markup", t, x, "--icon-name=dialog-information"};
      break;
  }
  return c;
}

// The output is not looked at, as zenity answers a question by its exit status.
bool DialogSaysYes(const base::Result<std::string>& run) { return run.has_value(); }

bool HasDisplay(const EnvLookup& lookup) {
  // A variable that is set but empty gives the same answer as one that is absent.
  auto get = [&](const std::string& name) -> std::string {
    if (lookup) return lookup(name).value_or("");
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  };
  return !get("DISPLAY").empty() || !get("WAYLAND_DISPLAY").empty();
}

}  // namespace ombix::platform

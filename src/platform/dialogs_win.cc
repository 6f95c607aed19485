#include "platform/dialogs.h"

#include "base/text.h"

namespace ombix::platform {

DialogCommand DialogFor(DialogKind kind, std::string_view, std::string_view) {
  DialogCommand c;
  c.Program = "powershell.exe";
  // The scripts hold no double quote, which powershell.exe's own reading of
  // its command line would treat apart.
  std::string script;
  switch (kind) {
    case DialogKind::kAsk:
      script =
          "Add-Type -AssemblyName PresentationFramework; "
          "[System.Windows.MessageBox]::Show($env:CAD_TEXT, $env:CAD_TITLE, 'YesNo', 'Warning', 'No')";
      break;
    case DialogKind::kPrompt:
      // What the user types may be any text: it is written as UTF-8.
      script =
          "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; "
          "Add-Type -AssemblyName Microsoft.VisualBasic; "
          "[Microsoft.VisualBasic.Interaction]::InputBox($env:CAD_TEXT, $env:CAD_TITLE, '')";
      break;
    case DialogKind::kTell:
      script =
          "Add-Type -AssemblyName PresentationFramework; "
          "[void][System.Windows.MessageBox]::Show($env:CAD_TEXT, $env:CAD_TITLE, 'OK', 'Information')";
      break;
  }
  c.Args = {"-NoProfile", "-NonInteractive", "-Command", script};
  return c;
}

bool DialogSaysYes(const base::Result<std::string>& run) { return run.has_value() && base::TrimSpace(*run) == "Yes"; }

bool HasDisplay(const EnvLookup&) { return true; }

}  // namespace ombix::platform

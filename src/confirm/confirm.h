// Desktop dialogs that ask the user yes or no, ask for a line of text, or
// tell the user something. Each dialog is a child process of its own, closed
// after 120 s at the latest, and blocks only its caller; several may be open
// at once. A dialog that cannot be shown answers as if the user declined.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/dialogs.h"

namespace ombix::confirm {

inline constexpr std::chrono::seconds kDialogLimit{120};

class Asker {
 public:
  virtual ~Asker() = default;
  // True only when the user chose Yes.
  virtual bool Ask(const base::ContextPtr& ctx, std::string_view title, std::string_view text) = 0;
  // The text entered, trimmed; "" when the box was cancelled or failed.
  virtual std::string Prompt(const base::ContextPtr& ctx, std::string_view title, std::string_view text) = 0;
};

class Teller {
 public:
  virtual ~Teller() = default;
  virtual void Tell(const base::ContextPtr& ctx, std::string_view title, std::string_view text) = 0;
};

// Runs a dialog program: from a context, extra environment entries, the
// program and its arguments to its standard output, trimmed, or the error of
// a run that failed (a start that failed, a non-zero exit, a killed child).
using RunFunc = std::function<base::Result<std::string>(const base::ContextPtr& ctx,
                                                         const std::vector<std::string>& extraEnv,
                                                         const std::string& program,
                                                         const std::vector<std::string>& args)>;

// The program's own dialogs. The title and the text are cleaned, passed to
// the dialog program as arguments of their own (and as "CAD_TITLE=" and
// "CAD_TEXT=" entries of its environment), and shown as plain text.
class Windows : public Asker, public Teller {
 public:
  RunFunc Run;  // absent: execRun
  // How long a dialog may stay open; zero means kDialogLimit.
  base::Duration Limit{0};

  bool Ask(const base::ContextPtr& ctx, std::string_view title, std::string_view text) override;
  std::string Prompt(const base::ContextPtr& ctx, std::string_view title, std::string_view text) override;
  // Without a display the notice goes to standard error instead.
  void Tell(const base::ContextPtr& ctx, std::string_view title, std::string_view text) override;

 private:
  base::Result<std::string> show(const base::ContextPtr& ctx, platform::DialogKind kind, std::string_view title,
                                 std::string_view text);
};

// The platform's Asker: a Windows with no Run.
std::shared_ptr<Asker> ForOS();

// Shows the notice when asker is also a Teller; does nothing otherwise.
void Tell(Asker* asker, const base::ContextPtr& ctx, std::string_view title, std::string_view text);

// The dialog program runner of this machine: the process's environment with
// the extra entries (which replace inherited entries of the same name), the
// process group killed when ctx ends. Without a display it fails at once with
// platform::ErrNoDisplay.
base::Result<std::string> execRun(const base::ContextPtr& ctx, const std::vector<std::string>& extraEnv,
                                  const std::string& program, const std::vector<std::string>& args);

// A title or text as a dialog shows it: tabs and line feeds become blanks,
// other control characters go, and at most 400 bytes stay, cut before a
// character rather than through it.
std::string clean(std::string_view s);

}  // namespace ombix::confirm

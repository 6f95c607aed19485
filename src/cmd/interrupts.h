// A context that ends on the console's interrupt or termination signal
// (SIGINT, SIGTERM), for the commands that stop their work on one: "run",
// "mcp". Make it before any thread starts, so that every thread inherits the
// blocked signals and only its own thread takes them. One per process.
#pragma once

#include "base/context.h"
#include "platform/signals.h"

namespace ombix::cmd {

class Interrupts {
 public:
  Interrupts();
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // Ends at the first signal.
  const base::ContextPtr& Context() const { return ctx_; }
  // The signal that ended it, or 0.
  int Which() const { return signals_.Which(); }

 private:
  platform::ConsoleSignals signals_;
  base::ContextPtr ctx_;
  base::Waitable::ListenerId listener_ = 0;
};

}  // namespace ombix::cmd

// Console interrupts and termination (SIGINT, SIGTERM) taken on one thread.
// Block() runs first in main, before any thread starts, so that every thread
// inherits the blocked mask; a ConsoleSignals object then waits for them with
// sigwait on its own thread and fires its Signal. SIGPIPE is ignored.
#pragma once

#include <atomic>
#include <thread>

#include "base/context.h"

namespace ombix::platform {

class ConsoleSignals {
 public:
  static void Block();
  ConsoleSignals();
  ~ConsoleSignals();
  // Fired at the first SIGINT or SIGTERM.
  base::Signal& Stop() { return stop_; }
  // The signal number that fired Stop, or 0.
  int Which() const { return which_.load(); }

 private:
  base::Signal stop_;
  std::atomic<int> which_{0};
  std::atomic<bool> closing_{false};
  std::jthread thread_;
};

}  // namespace ombix::platform

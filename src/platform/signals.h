// Console interrupts and termination (SIGINT, SIGTERM) taken on one thread.
// Block() runs first in main, before any thread starts, so that every thread
// inherits the blocked mask; a ConsoleSignals object then waits for them with
// sigwait on its own thread and fires its Signal. SIGPIPE is ignored.
// On Windows the console's control events stand for them: Ctrl+C and
// Ctrl+Break read as SIGINT, the console's close, the log-off and the
// shutdown as SIGTERM. They arrive through SetConsoleCtrlHandler on a thread
// the system starts; Block() does nothing there.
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
  friend struct ConsoleRelay;  // the Windows handler's way in
  void fire(int sig);
  std::atomic<bool> closing_{false};
  std::jthread thread_;
};

}  // namespace ombix::platform

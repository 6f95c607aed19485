/*
 * Keeps the first signal's number, stored before Stop fires so that a woken waiter can read it.
 */
#include "platform/signals.h"

namespace ombix::platform {

void ConsoleSignals::fire(int sig) {
  int expected = 0;
  which_.compare_exchange_strong(expected, sig);
  stop_.Fire();
}

}  // namespace ombix::platform

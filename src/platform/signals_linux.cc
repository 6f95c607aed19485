/*
 * Takes SIGINT and SIGTERM on one thread: being blocked, they stay pending until sigwait collects
 * them there, and fire passes them on.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

namespace ombix::platform {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);  // wakes the waiting thread when the object goes
  return set;
}

}  // namespace

void ConsoleSignals::Block() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ConsoleSignals::ConsoleSignals() {
  Block();
  thread_ = std::jthread([this] {
    sigset_t set = stopSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // Looked at before the number, so that the destructor's SIGUSR2 ends the loop while a stray
      // one is ignored.
      if (closing_.load()) return;
      if (sig == SIGUSR2) continue;
      fire(sig);
    }
  });
}

ConsoleSignals::~ConsoleSignals() {
  // Set before the wake-up, or the thread could miss it and wait again. thread_ is the last
  // member, so it is joined before stop_ is destroyed.
  closing_.store(true);
  pthread_kill(thread_.native_handle(), SIGUSR2);
}

}  // namespace ombix::platform

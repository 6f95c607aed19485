#include "platform/signals.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <vector>

namespace ombix::platform {

// The objects that wait for console events. The system calls the handler
// on a thread of its own; the objects fire their Signal there.
struct ConsoleRelay {
  static std::mutex mu;
  static std::condition_variable gone;
  static std::vector<ConsoleSignals*> live;

  static BOOL WINAPI onEvent(DWORD event) {
    bool ending = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    int sig = ending ? SIGTERM : SIGINT;
    std::unique_lock<std::mutex> l(mu);
    if (live.empty()) return FALSE;  // the system's own handling: the process ends
    for (ConsoleSignals* s : live) s->fire(sig);
    if (ending) {
      // The system ends the process as soon as this returns (and at the
      // latest 5 s after a close): the program's orderly stop gets what
      // time there is.
      gone.wait_for(l, std::chrono::milliseconds(4500), [] { return live.empty(); });
    }
    return TRUE;
  }
};

std::mutex ConsoleRelay::mu;
std::condition_variable ConsoleRelay::gone;
std::vector<ConsoleSignals*> ConsoleRelay::live;

void ConsoleSignals::Block() {}

ConsoleSignals::ConsoleSignals() {
  std::lock_guard<std::mutex> l(ConsoleRelay::mu);
  if (ConsoleRelay::live.empty()) {
    // A process started in a new process group has Ctrl+C turned off.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(&ConsoleRelay::onEvent, TRUE);
  }
  ConsoleRelay::live.push_back(this);
}

ConsoleSignals::~ConsoleSignals() {
  std::lock_guard<std::mutex> l(ConsoleRelay::mu);
  std::erase(ConsoleRelay::live, this);
  if (ConsoleRelay::live.empty()) {
    ::SetConsoleCtrlHandler(&ConsoleRelay::onEvent, FALSE);
    ConsoleRelay::gone.notify_all();
  }
}

}  // namespace ombix::platform

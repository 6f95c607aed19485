/*
 * Runs the tray without an icon. Run blocks on a condition variable until Quit, while a second
 * thread reads lines from the input, if one is set, and turns them into clicks. Both watch quit_,
 * which stays set, so a Quit before Run ends it at once after onReady.
 */
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/text.h"
#include "platform/tray.h"

namespace ombix::platform {

void Tray::Run(const std::function<void()>& onReady, const std::function<void()>& onExit) {
  if (onReady) onReady();
  // Read after onReady, so ClicksFrom may still be called there; a later call has no effect on
  // this run.
  int input = -1;
  {
    std::lock_guard<std::mutex> l(mu_);
    input = input_;
  }
  std::jthread reader;
  if (input >= 0) reader = std::jthread([this, input] { readClicks(input); });
  {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return quit_; });
  }
  // Waits for the reader, so no typed click is still running when onExit starts.
  if (reader.joinable()) reader.join();
  if (onExit) onExit();
}

void Tray::readClicks(int fd) {
  auto quitting = [this] {
    std::lock_guard<std::mutex> l(mu_);
    return quit_;
  };
  std::string pending;
  char buf[512];
  while (!quitting()) {
    // A short poll, so that Quit ends the reader soon.
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (ready < 0) return;
      continue;
    }
    // A read of the terminal from its background would stop the process.
    if (::isatty(fd) && ::tcgetpgrp(fd) != ::getpgrp()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero is the end of the input: it ends the reader alone, and Run goes on waiting.
    if (got <= 0) return;
    pending.append(buf, static_cast<std::size_t>(got));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      // Asked again before each line, so lines read together with the one that quit are not
      // delivered.
      if (quitting()) return;
      std::string line = base::TrimSpace(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      if (line.empty()) continue;
      if (TrayItem* item = Find(line)) {
        Click(item);
      } else {
        std::function<void(const std::string&)> unknown;
        {
          std::lock_guard<std::mutex> l(mu_);
          unknown = unknown_;
        }
        // Called without the lock, so it may use the tray.
        if (unknown) unknown(line);
      }
    }
  }
}

void Tray::Quit() {
  std::lock_guard<std::mutex> l(mu_);
  quit_ = true;
  cv_.notify_all();
}

void Tray::changed() {}

bool Tray::Shown() const { return false; }

}  // namespace ombix::platform

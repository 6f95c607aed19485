// Starting a successor copy of the program (or another program, a bare name
// looked up in PATH): detached in a new session (its
// own process group), standard streams on /dev/null, no other descriptor
// inherited, the environment inherited with the given entries replacing
// inherited ones of the same name. The started process is held by a process
// descriptor (pidfd): waiting watches that one process, and Kill never
// signals a process id that was reaped and given to another process.
// A Successor is moved, not copied. WaitExit may run on one thread while Kill
// is called from another; the other calls belong to the owner's thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace ombix::platform {

class Successor {
 public:
  static base::Result<Successor> Start(const std::string& program, const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& extraEnv);
  Successor(Successor&& o) noexcept;
  Successor& operator=(Successor&& o) noexcept;
  Successor(const Successor&) = delete;
  Successor& operator=(const Successor&) = delete;
  ~Successor();

  pid_t Pid() const { return pid_; }
  // The exit status once the process ended (waiting at most limit), else nothing.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Blocks until the process ended and gives its exit status (128 + the
  // signal when a signal ended it).
  int WaitExit();
  // Sends SIGKILL; false when the process is gone already (nothing signalled).
  bool Kill();

 private:
  Successor(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  std::optional<int> reap(bool block);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
  std::atomic<bool> reaped_{false};
};

}  // namespace ombix::platform

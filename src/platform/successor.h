// Starting a successor copy of the program (or another program, a bare name
// looked up in PATH): detached in a new session (its
// own process group), standard streams on /dev/null, no other descriptor
// inherited, the environment inherited with the given entries replacing
// inherited ones of the same name. The started process is held by a process
// descriptor (pidfd): waiting watches that one process, and Kill never
// signals a process id that was reaped and given to another process.
// On Windows the copy starts with a hidden window, detached from this
// console (DETACHED_PROCESS), in a new process group, outside this process's
// job where the job allows it, its standard streams on the null device; it
// is held by its process handle, and a kill gives exit status 137 as a
// SIGKILL does elsewhere.
// A Successor is moved, not copied. WaitExit may run on one thread while Kill
// is called from another; the other calls belong to the owner's thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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
  Successor(pid_t pid, std::intptr_t handle) : pid_(pid), handle_(handle) {}
  std::optional<int> reap(bool block);
  pid_t pid_ = -1;
  // The process descriptor here, the process handle on Windows; -1 for none.
  std::intptr_t handle_ = -1;
  std::optional<int> status_;
  std::atomic<bool> reaped_{false};
};

}  // namespace ombix::platform

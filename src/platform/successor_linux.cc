/*
 * Starts a detached copy of a program and follows it through a pidfd, falling back to the plain
 * process id when no descriptor could be opened. Start prepares the environment, streams and
 * signal state and hands pid and descriptor to the object, which owns the descriptor from then on.
 * Wait and WaitExit both end in reap, which collects the exit status once and keeps it in status_;
 * later calls answer from there. reap also sets reaped_, the flag Kill checks before it signals.
 */
#include "platform/successor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/process.h"

namespace ombix::platform {

base::Result<Successor> Successor::Start(const std::string& program, const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& extraEnv) {
  std::vector<std::string> extra;
  for (const auto& [k, v] : extraEnv) extra.push_back(k + "=" + v);
  std::vector<std::string> env = WithEnv(Environ(), extra);
  std::vector<char*> envp, argv;
  // env must not change from here on, because envp points into its strings; argCopy below serves
  // argv in the same way and gives the writable characters it wants.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = program;
  argv.push_back(prog.data());
  std::vector<std::string> argCopy = args;
  for (auto& a : argCopy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // A descriptor some library opened without close-on-exec must not live on
  // in a copy that outlives this process.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The signal mask and ignored signals pass through exec. Without the empty mask, a program that
  // called ConsoleSignals::Block would start a copy deaf to SIGINT and SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // A bare name is looked up in PATH; a path is started as it is.
  int rc = posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Errorf("start {}: {}", program, std::strerror(rc));
  // The child is not reaped before this returns, so its id is still its own.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return Successor(pid, pidfd);
}

Successor::Successor(Successor&& o) noexcept
    : pid_(o.pid_), handle_(o.handle_), status_(o.status_), reaped_(o.reaped_.load()) {
  // Leaves the source without a descriptor, so that its destructor does not close the one now
  // owned here.
  o.pid_ = -1;
  o.handle_ = -1;
}

Successor& Successor::operator=(Successor&& o) noexcept {
  if (this != &o) {
    // Only the descriptor of the process held so far is released; that process is neither stopped
    // nor waited for.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    pid_ = o.pid_;
    handle_ = o.handle_;
    status_ = o.status_;
    reaped_ = o.reaped_.load();
    o.pid_ = -1;
    o.handle_ = -1;
  }
  return *this;
}

// The started process runs on: letting go of the object does not end it.
Successor::~Successor() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Collects the exit status, waiting for the end only when block is true. An empty result means
// still running, or that the wait failed.
std::optional<int> Successor::reap(bool block) {
  if (status_) return status_;
  if (handle_ >= 0) {
    // Waits on that one process through its descriptor.
    for (;;) {
      siginfo_t info{};
      int rc = ::waitid(P_PIDFD, static_cast<id_t>(handle_), &info, WEXITED | (block ? 0 : WNOHANG));
      // With WNOHANG, waitid also returns 0 when the process is still running; si_pid left at 0 by
      // the cleared info tells that case apart.
      if (rc == 0 && info.si_pid != 0) {
        // For an exit, si_status is the exit code; otherwise it is the signal, so SIGTERM (15)
        // gives 143.
        status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        reaped_ = true;
        return status_;
      }
      if (rc < 0 && errno == EINTR) continue;
      return std::nullopt;
    }
  }
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      reaped_ = true;
      return status_;
    }
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

int Successor::WaitExit() {
  auto st = reap(true);
  // -1 stands for a failed wait; real statuses are not negative.
  return st.value_or(-1);
}

std::optional<int> Successor::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (handle_ >= 0) {
    // The descriptor turns readable when the process ends.
    pollfd p{static_cast<int>(handle_), POLLIN, 0};
    // A fixed deadline, so that a poll interrupted by a signal resumes with the time left and not
    // with the whole limit.
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // Clamped at 0 because poll takes a negative timeout as no limit; a limit of 0 thus checks
      // once.
      int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      // The process has ended by now, so the blocking reap does not hold the caller up.
      if (n > 0) return reap(true);
      if (n == 0) return std::nullopt;
      if (errno != EINTR) return std::nullopt;
    }
  }
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tried before the clock is read, so even a limit of 0 gets one look.
    if (auto st = reap(false)) return st;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Successor::Kill() {
  // Reads the atomic reaped_ and not status_, since WaitExit may be writing status_ on another
  // thread.
  if (pid_ <= 0 || reaped_) return false;
  if (handle_ >= 0) return ::syscall(SYS_pidfd_send_signal, static_cast<int>(handle_), SIGKILL, nullptr, 0) == 0;
  return ::kill(pid_, SIGKILL) == 0;
}

}  // namespace ombix::platform

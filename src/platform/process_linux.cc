#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "base/text.h"
#include "base/timer.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace ombix::platform {
namespace {

using base::Error;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Error sysError(std::string_view what, int err) { return Error(fmt::format("{}: {}", what, std::strerror(err))); }

// Makes a pipe whose two ends are close-on-exec and whose end kept by this
// process does not block.
base::Status makePipe(Fd& parentEnd, Fd& childEnd, bool parentReads) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return sysError("pipe", errno);
  int mine = parentReads ? p[0] : p[1];
  int theirs = parentReads ? p[1] : p[0];
  parentEnd.reset(mine);
  childEnd.reset(theirs);
  int flags = ::fcntl(mine, F_GETFL);
  if (flags < 0 || ::fcntl(mine, F_SETFL, flags | O_NONBLOCK) != 0) return sysError("pipe", errno);
  return base::Ok();
}

// What the context's end and the grace timer share with the waiting call.
// The child stays unreaped until `reaped` is set, so its process id (and
// with it the group id) cannot be reused while a signal may still be sent.
struct Child {
  std::mutex mu;
  pid_t pid = 0;
  bool reaped = false;
  bool stopped = false;
  std::uint64_t timer = 0;
};

void signalGroup(Child& c, int sig) {
  if (!c.reaped) ::kill(-c.pid, sig);
}

// Writes to a pipe without letting a reader that went away raise SIGPIPE in
// this process.
ssize_t writeQuietly(int fd, const char* p, std::size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = ::write(fd, p, n);
  int err = errno;
  if (w < 0 && err == EPIPE && !wasPending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

// Reads what the pipe has now into out (up to limit bytes kept). False at
// the end of the stream or on a read error.
bool readSome(int fd, std::string& out, std::size_t limit) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::size_t room = out.size() < limit ? limit - out.size() : 0;
      out.append(buf, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

bool exitedWithoutReaping(pid_t pid) {
  siginfo_t si{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return si.si_pid != 0;
}

// Starts cmd with the three descriptors as its standard streams, in a
// process group of its own with default signal handling.
base::Result<pid_t> spawnChild(const Command& cmd, int in, int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  // Descriptors opened without close-on-exec (by a library, say) must not
  // reach the child either.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.Dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that ending the run ends whatever the child
  // started; default signal handling and an empty mask, whatever this
  // process ignores or blocks.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.Program.c_str()));
  for (const auto& a : cmd.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : cmd.Env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  bool search = cmd.Program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, cmd.Program.c_str(), &fa, &attr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, cmd.Program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return sysError("start " + cmd.Program, rc);
  return pid;
}

class PosixProcesses : public Processes {
 public:
  base::Result<Outcome> Run(const base::ContextPtr& ctx, const Command& cmd) override;
};

base::Result<Outcome> PosixProcesses::Run(const base::ContextPtr& ctx, const Command& cmd) {
  if (ctx) {
    if (auto err = ctx->Err()) return *err;
  }
  if (cmd.Program.empty()) return Error("start: no program");

  Fd outR, outW, errR, errW, inW, inR;
  TRY(makePipe(outR, outW, true));
  TRY(makePipe(errR, errW, true));
  if (cmd.Stdin) {
    TRY(makePipe(inW, inR, false));
  } else {
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) return sysError("open /dev/null", errno);
    inR.reset(null);
  }

  pid_t pid = TRY(spawnChild(cmd, inR.get(), outW.get(), errW.get()));
  outW.reset();
  errW.reset();
  inR.reset();

  auto child = std::make_shared<Child>();
  child->pid = pid;
  base::Context::CallbackId hook = 0;
  if (ctx) {
    base::Duration grace = cmd.Grace;
    hook = ctx->OnDone([child, grace] {
      std::lock_guard<std::mutex> l(child->mu);
      if (child->reaped) return;
      child->stopped = true;
      if (grace <= base::Duration::zero()) {
        signalGroup(*child, SIGKILL);
        return;
      }
      signalGroup(*child, SIGINT);
      child->timer = base::TimerAt(base::SteadyClock::now() + grace, [child] {
        std::lock_guard<std::mutex> g(child->mu);
        signalGroup(*child, SIGKILL);
      });
    });
  }

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Outcome out;
  std::string* streams[2] = {&out.Stdout, &out.Stderr};
  Fd* readers[2] = {&outR, &errR};
  std::string_view input = cmd.Stdin ? std::string_view(*cmd.Stdin) : std::string_view();
  if (inW.get() >= 0 && input.empty()) inW.reset();
  bool exited = false;
  while (!exited && (outR.get() >= 0 || errR.get() >= 0 || inW.get() >= 0)) {
    pollfd p[4];
    int which[4];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (readers[i]->get() < 0) continue;
      p[n] = {readers[i]->get(), POLLIN, 0};
      which[n++] = i;
    }
    if (inW.get() >= 0) {
      p[n] = {inW.get(), POLLOUT, 0};
      which[n++] = 2;
    }
    if (pidfd.get() >= 0) {
      p[n] = {pidfd.get(), POLLIN, 0};
      which[n++] = 3;
    }
    // Without a process descriptor the child's end is looked for now and then.
    int r = ::poll(p, static_cast<nfds_t>(n), pidfd.get() >= 0 ? -1 : 20);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      int w = which[k];
      if (w < 2) {
        if (!readSome(readers[w]->get(), *streams[w], cmd.OutputLimit)) readers[w]->reset();
      } else if (w == 2) {
        ssize_t wrote = writeQuietly(inW.get(), input.data(), input.size());
        if (wrote > 0) {
          input.remove_prefix(static_cast<std::size_t>(wrote));
          if (input.empty()) inW.reset();
        } else if (wrote < 0 && errno != EAGAIN && errno != EINTR) {
          inW.reset();  // the child closed its input
        }
      } else {
        exited = true;
      }
    }
    if (pidfd.get() < 0 && exitedWithoutReaping(pid)) exited = true;
  }
  // What the child wrote before it ended is still in the pipes.
  for (int i = 0; i < 2; ++i) {
    if (readers[i]->get() >= 0) readSome(readers[i]->get(), *streams[i], cmd.OutputLimit);
  }
  inW.reset();

  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  if (ctx) ctx->RemoveOnDone(hook);
  bool stopped;
  {
    std::lock_guard<std::mutex> l(child->mu);
    child->reaped = true;
    stopped = child->stopped;
    if (child->timer) base::TimerCancel(child->timer);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    out.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.Signal = WTERMSIG(status);
  }
  if (stopped && ctx) out.Stopped = ctx->Err();
  return out;
}

}  // namespace

struct Stream::State {
  std::mutex mu;  // guards reaped
  pid_t pid = 0;
  bool reaped = false;
  bool waited = false;
  Fd out;
  Fd err;
  std::mutex inMu;  // held by Write while it writes
  Fd in;
  std::atomic<bool> closing{false};
  Fd wakeR, wakeW;        // made readable by CloseInput
  Fd errStopR, errStopW;  // made readable once the child was reaped
  ErrorSink sink;
  std::thread errCopier;
};

namespace {

// Hands the child's standard error to the sink until it ends, or until the
// child was reaped and what it left in the pipe was taken (a child of the
// child may keep the pipe open).
void copyErrors(Stream::State& s) {
  char buf[65536];
  auto drain = [&]() -> bool {
    for (;;) {
      ssize_t n = ::read(s.err.get(), buf, sizeof buf);
      if (n > 0) {
        if (s.sink) s.sink(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  };
  for (;;) {
    pollfd p[2] = {{s.err.get(), POLLIN, 0}, {s.errStopR.get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents && !drain()) return;
    if (p[1].revents) {
      drain();
      return;
    }
  }
}

void poke(const Fd& fd) {
  char x = 1;
  ssize_t w = ::write(fd.get(), &x, 1);
  (void)w;  // a full pipe is already readable
}

}  // namespace

base::Result<std::unique_ptr<Stream>> Stream::Start(const Command& cmd, ErrorSink stderrSink) {
  if (cmd.Program.empty()) return Error("start: no program");
  auto s = std::make_shared<State>();
  Fd inR, outW, errW;
  TRY(makePipe(s->in, inR, false));
  TRY(makePipe(s->out, outW, true));
  TRY(makePipe(s->err, errW, true));
  TRY(makePipe(s->wakeR, s->wakeW, true));
  TRY(makePipe(s->errStopR, s->errStopW, true));
  for (const Fd* f : {&s->wakeW, &s->errStopW}) {
    int flags = ::fcntl(f->get(), F_GETFL);
    if (flags < 0 || ::fcntl(f->get(), F_SETFL, flags | O_NONBLOCK) != 0) return sysError("pipe", errno);
  }
  s->pid = TRY(spawnChild(cmd, inR.get(), outW.get(), errW.get()));
  s->sink = std::move(stderrSink);
  State* raw = s.get();
  s->errCopier = std::thread([raw] { copyErrors(*raw); });
  return std::unique_ptr<Stream>(new Stream(std::move(s)));
}

Stream::~Stream() {
  if (!s_->waited) {
    Kill();
    (void)Wait();
  }
}

base::Status Stream::Write(std::string_view data) {
  std::lock_guard<std::mutex> l(s_->inMu);
  while (!data.empty()) {
    if (s_->closing.load() || s_->in.get() < 0) return Error("write: the input is closed");
    ssize_t w = writeQuietly(s_->in.get(), data.data(), data.size());
    if (w > 0) {
      data.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p[2] = {{s_->in.get(), POLLOUT, 0}, {s_->wakeR.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return sysError("write", errno);
      continue;
    }
    return sysError("write", w < 0 ? errno : EIO);
  }
  return base::Ok();
}

void Stream::CloseInput() {
  if (!s_->closing.exchange(true)) poke(s_->wakeW);
  std::lock_guard<std::mutex> l(s_->inMu);
  s_->in.reset();
}

base::Result<std::size_t> Stream::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(s_->out.get(), buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("read", errno);
    pollfd p = {s_->out.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return sysError("read", errno);
  }
}

void Stream::Kill() {
  std::lock_guard<std::mutex> l(s_->mu);
  if (!s_->reaped) ::kill(-s_->pid, SIGKILL);
}

Outcome Stream::Wait() {
  Outcome out;
  if (s_->waited) return out;
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(s_->pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->reaped = true;
  }
  int status = 0;
  while (::waitpid(s_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    out.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.Signal = WTERMSIG(status);
  }
  poke(s_->errStopW);
  if (s_->errCopier.joinable()) s_->errCopier.join();
  s_->waited = true;
  return out;
}

Processes& Processes::Default() {
  static PosixProcesses p;
  return p;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace ombix::platform

// The helpers of the tests that start processes, displays and dialogs on POSIX.
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/process.h"

namespace ombix::testing {

// The process name in /proc/PID/stat stands in parentheses and may hold spaces or a ')' itself, so
// the last ')' is the anchor and the state letter is two characters on: "42 (a) b) S 1" gives 'S'.
// A zombie ('Z') has ended but is not reaped, and counts as dead, as does a pid whose file cannot
// be read.
bool Alive(int pid) {
  std::string stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::vector<int> LiveProcesses(const std::function<bool(int pid)>& match) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    // Only names made of digits are processes; std::stoi would throw on one such as "self".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    if (match(pid) && Alive(pid)) out.push_back(pid);
  }
  return out;
}

// Goes by the executable itself or a folder above it. The added "/" keeps "/a/b" from matching
// "/a/bc"; with an empty path it would match every absolute target.
std::vector<int> ProcessesOf(const std::string& path) {
  if (path.empty() || path == "/") return {};
  return LiveProcesses([&](int pid) {
    std::error_code ec;
    // The link of a process that has ended or may not be inspected sets ec, which leaves that
    // process out instead of throwing.
    std::string target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    return !ec && (target == path || target.rfind(path + "/", 0) == 0);
  });
}

std::string OutsideIPv4Address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Needs at least the program's name in argv. The Peer takes over the test's ends of the pipes, and
// later reads, waits and signals all work on them and on the pid.
base::Result<std::unique_ptr<Peer>> Peer::Start(std::vector<std::string> argv,
                                                std::map<std::string, std::string> extraEnv, Input input) {
  int out[2], err[2], in[2] = {-1, -1};
  // O_CLOEXEC keeps the original descriptors out of the started program; the copies made by dup2
  // on 0, 1 and 2 lose the flag and stay. Otherwise a peer would hold the write end of its own
  // input and never see it end.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return base::Error("pipe failed");
  if (input == Input::kPipe && ::pipe2(in, O_CLOEXEC) != 0) return base::Error("pipe failed");
  std::vector<std::string> extra;
  for (const auto& [k, v] : extraEnv) extra.push_back(k + "=" + v);
  std::vector<std::string> env = platform::WithEnv(platform::Environ(), extra);
  std::vector<char*> envp, args;
  // These pointers lead into env and argv, so neither may change until the spawn is done.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input == Input::kPipe) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group numbered like the child's pid, which is why the kills of -pid_
  // elsewhere also reach what the peer starts in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // A child inherits the blocked signals of the calling thread; an empty mask lets SIGTERM get
  // through to it.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // With this copy closed the child holds the read end, so a write after it has gone fails instead
  // of filling a pipe.
  if (in[0] >= 0) ::close(in[0]);
  // posix_spawnp returns the error number itself, so rc and not errno goes to strerror.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    if (in[1] >= 0) ::close(in[1]);
    return base::Errorf("start {}: {}", argv[0], std::strerror(rc));
  }
  std::unique_ptr<Peer> p(new Peer());
  p->pid_ = pid;
  p->out_ = out[0];
  p->err_ = err[0];
  p->in_ = in[1];
  return p;
}

base::Result<std::unique_ptr<Peer>> Peer::Node(const std::string& script, std::vector<std::string> args,
                                               std::map<std::string, std::string> extraEnv) {
  std::vector<std::string> argv = {NodeBinary(), PeersDir() + "/" + script};
  for (auto& a : args) argv.push_back(a);
  // emplace leaves a NODE_PATH that the caller gave as it is.
  extraEnv.emplace("NODE_PATH", PeersDir() + "/node_modules");
  return Start(std::move(argv), std::move(extraEnv));
}

// Asks the whole group to end, and after three seconds kills it. A peer already reaped gets no
// signal, since its number may belong to another process by then. The pipes close last because
// Wait still reads from them.
Peer::~Peer() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGTERM);
    if (!Wait(std::chrono::seconds(3))) {
      ::kill(-pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
  CloseInput();
}

// One write may take only part of the text, hence the loop. The result is false without an input
// pipe or once the peer no longer reads.
bool Peer::Write(const std::string& text) {
  // A peer that went away fails the write rather than ending the test.
  static const bool ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)ignored;
  std::size_t done = 0;
  while (in_ >= 0 && done < text.size()) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return in_ >= 0;
}

void Peer::CloseInput() {
  if (in_ >= 0) ::close(in_);
  // The -1 makes a second call, such as the destructor's, do nothing and makes Write return false.
  in_ = -1;
}

// Waits up to limit for either pipe and moves at most one buffer from each into outBuf_ and
// errBuf_; a limit of 0 takes just what is there.
void Peer::pump(std::chrono::milliseconds limit) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int n = ::poll(fds, 2, static_cast<int>(limit.count()));
  if (n <= 0) return;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    // Once the writers are gone, poll can report POLLHUP without POLLIN.
    if (fds[i].revents & (POLLIN | POLLHUP)) {
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) (i == 0 ? outBuf_ : errBuf_).append(buf, static_cast<std::size_t>(r));
      if (r == 0) fds[i].fd = -1;
    }
  }
}

// Hands out one line without its newline and keeps the rest: "a\nb" gives "a" and leaves "b". The
// buffer is looked at before the clock, so a line already read comes back even with no time left.
// An unfinished last line stays for Unread.
std::optional<std::string> Peer::ReadLine(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto nl = outBuf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Short slices let the peer's end be noticed even when a process it started still holds the
    // pipe open.
    pump(std::min(left, std::chrono::milliseconds(100)));
    if (status_ || Wait(std::chrono::milliseconds(0))) {
      // The peer may have written between the last pump and its end.
      pump(std::chrono::milliseconds(0));
      if (outBuf_.find('\n') == std::string::npos) return std::nullopt;
    }
  }
}

std::string Peer::Unread() {
  pump(std::chrono::milliseconds(0));
  std::string rest = std::move(outBuf_);
  outBuf_.clear();
  return rest;
}

// Passes over lines that are not JSON objects, such as a log line or "[1]". The deadline is set
// once, so these lines do not lengthen the wait.
std::optional<base::json::Value> Peer::ReadJSONLine(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    auto v = base::json::Parse(*line);
    if (v.has_value() && v->is_object()) return *v;
  }
}

// Leaves the buffer as it is, so a later call returns the same text and more, unlike Unread.
std::string Peer::Stderr() {
  pump(std::chrono::milliseconds(0));
  return errBuf_;
}

void Peer::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(-pid_, sig);
}

// A child can be reaped once, so the status is kept in status_ for later calls. A limit of 0
// checks once without waiting.
std::optional<int> Peer::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An end by signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    // Keep the pipes drained so the peer never blocks on a full pipe.
    pump(std::chrono::milliseconds(5));
  }
}

std::vector<int> InProcesses(int count, const std::string& name, const std::vector<std::string>& args,
                             const std::function<void()>& watch) {
  const ProcessBody* body = detail::FindProcessBody(name);
  if (!body) return std::vector<int>(static_cast<std::size_t>(count), -1);
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t pid = ::fork();
    // _exit skips the exit handlers and does not flush output buffers copied from the test, which
    // would print them twice.
    if (pid == 0) ::_exit((*body)(i, args) ? 0 : 1);
    children.push_back(pid);
  }
  for (bool running = true; running;) {
    if (watch) watch();
    running = false;
    for (pid_t pid : children) {
      siginfo_t si{};
      // WNOWAIT leaves an ended copy to be reaped by waitpid below. si_pid stays 0 while the copy
      // runs, so si must start zeroed.
      if (pid > 0 && ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == 0) {
        running = true;
      }
    }
  }
  std::vector<int> statuses;
  for (pid_t pid : children) {
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
      statuses.push_back(-1);
    } else {
      statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
  }
  return statuses;
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= rest.size();) {
    std::size_t end = rest.find(':', at);
    if (end == std::string::npos) end = rest.size();
    std::string dir = rest.substr(at, end - at);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    // After the last folder this is one past the size, which ends the loop; an empty PATH entry is
    // skipped.
    at = end + 1;
  }
  return false;
}

Ran RunProgram(std::vector<std::string> argv, std::map<std::string, std::string> extraEnv,
               std::chrono::milliseconds limit) {
  Ran ran;
  auto p = Peer::Start(std::move(argv), std::move(extraEnv));
  if (!p) return ran;
  // Wait comes before Unread because it drains the pipes while the program runs. Past the limit
  // the status is -1, and the Peer's destructor ends the program.
  std::optional<int> status = (*p)->Wait(limit);
  ran.out = (*p)->Unread();
  ran.status = status.value_or(-1);
  return ran;
}

// Xvfb chooses a free display itself and names it on its output once it
// takes connections: a number chosen here could be one that another test run
// on the machine takes at the same moment, or one whose socket a killed
// server left behind.
VirtualDisplay::VirtualDisplay() {
  auto x = Peer::Start({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"});
  if (!x) return;
  auto number = (*x)->ReadLine(std::chrono::seconds(60));
  // Anything but a plain number leaves display_ unset, and x ends the server on return.
  if (!number || number->empty() || number->find_first_not_of("0123456789") != std::string::npos) return;
  display_ = ":" + *number;
  x_ = std::move(*x);
}

bool AnswerDialog(const std::string& display, const std::string& title, const std::string& text,
                  std::vector<std::string> keys) {
  std::map<std::string, std::string> env = {{"DISPLAY", display}};
  auto xdotool = [&env](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return RunProgram(std::move(args), env, std::chrono::seconds(15));
  };
  // --sync waits for the window to appear, bounded by the 15 seconds above. The title is part of a
  // regular expression; the anchors keep "Save" from matching "Save as".
  Ran found = xdotool({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
  // Several windows may match; the first is taken.
  std::string window = base::TrimSpace(found.out.substr(0, found.out.find('\n')));
  if (found.status != 0 || window.empty()) return false;
  if (xdotool({"windowfocus", "--sync", window}).status != 0) return false;
  if (!text.empty() && xdotool({"type", "--delay", "20", text}).status != 0) return false;
  keys.insert(keys.begin(), {"key", "--delay", "100"});
  return xdotool(keys).status == 0;
}

}  // namespace ombix::testing

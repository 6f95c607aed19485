#include "platform/desktop.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

extern char** environ;

namespace ombix::platform {

bool OpenableURL(const std::string& url) {
  std::string lower = base::ToLowerASCII(url.substr(0, 8));
  if (!(base::HasPrefix(lower, "https://") || base::HasPrefix(lower, "http://"))) return false;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

base::Status RecordingDesktop::OpenURL(const std::string& url) {
  if (!OpenableURL(url)) return base::Error("only http and https addresses are opened");
  opened.push_back(url);
  return base::Ok();
}

namespace {

// Runs argv with stdin from a pipe fed with input, waiting for the end.
base::Status runWithInput(std::vector<std::string> argv, const std::string& input) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[0]);
  if (rc != 0) {
    ::close(pipefd[1]);
    return base::Errorf("start {}: {}", argv[0], std::strerror(rc));
  }
  std::size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(pipefd[1], input.data() + off, input.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(pipefd[1]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return base::Errorf("{} failed", argv[0]);
  return base::Ok();
}

class SystemDesktop : public Desktop {
 public:
  base::Status OpenURL(const std::string& url) override {
    if (!OpenableURL(url)) return base::Error("only http and https addresses are opened");
    return runWithInput({"xdg-open", url}, "");
  }
  base::Status CopyText(const std::string& text) override {
    if (const char* w = std::getenv("WAYLAND_DISPLAY"); w && *w) return runWithInput({"wl-copy"}, text);
    return runWithInput({"xclip", "-selection", "clipboard"}, text);
  }
};

}  // namespace

Desktop& Desktop::Default() {
  static SystemDesktop d;
  return d;
}

}  // namespace ombix::platform

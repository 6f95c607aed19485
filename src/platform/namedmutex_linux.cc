/*
 * Turns a name into a lock file path, opens the file and takes a non-blocking flock on it; the
 * descriptor moves into a FlockHolder, whose destructor closes it and so gives the name up. The
 * default form first picks the session folder, then does the same through FlockMutexes. Lock files
 * stay on disk after release: removing one could let two holders lock different files under the
 * same name.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "platform/namedmutex.h"

namespace ombix::platform {

namespace {

using base::Error;

class FlockHolder : public HeldMutex {
 public:
  explicit FlockHolder(int fd) : fd_(fd) {}
  ~FlockHolder() override { ::close(fd_); }

 private:
  int fd_;
};

// The folder for the session's lock files. The runtime folder is the user's
// own; the fallback under /tmp is made owner-only and refused when someone
// else made it first.
base::Result<std::string> sessionDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value leads to the fallback folder.
  if (runtime && *runtime == '/') return std::string(runtime);
  std::string dir = "/tmp/ombix-" + std::to_string(::getuid());
  // An existing folder is accepted here and judged by the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(fmt::format("mkdir {}: {}", dir, std::strerror(errno)));
  }
  struct stat st;
  // lstat does not follow a link, so a link at this path fails the folder test.
  if (::lstat(dir.c_str(), &st) != 0) return Error(fmt::format("stat {}: {}", dir, std::strerror(errno)));
  // Any group or other permission refuses the folder: 0750 & 077 leaves 050, while 0700 leaves 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return Error(fmt::format("{} is not a private folder of this user", dir));
  }
  return dir;
}

class DefaultMutexes : public NamedMutexes {
 public:
  base::Result<std::unique_ptr<HeldMutex>> Create(std::string_view name) override {
    std::string dir = TRY(sessionDir());
    // The temporary FlockMutexes may go at once, since the holder needs just its descriptor.
    return FlockMutexes(dir).Create(name);
  }
};

}  // namespace

NamedMutexes& NamedMutexes::Default() {
  static DefaultMutexes m;
  return m;
}

base::Result<std::string> FlockMutexes::PathOf(std::string_view name) const {
  std::string bare = TRY(MutexBareName(name));
  return base::JoinPath(dir_, bare + ".lock");
}

base::Result<std::unique_ptr<HeldMutex>> FlockMutexes::Create(std::string_view name) {
  std::string path = TRY(PathOf(name));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    int err = errno;
    // A signal interrupted the call without deciding the lock, so it is tried again.
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return ErrMutexExists;
    return Error(fmt::format("lock {}: {}", path, std::strerror(err)));
  }
  return std::unique_ptr<HeldMutex>(std::make_unique<FlockHolder>(fd));
}

}  // namespace ombix::platform

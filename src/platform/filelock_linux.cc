/*
 * Opens the lock file, then asks for an open-file-description lock on its first byte; the
 * descriptor kept in fd_ carries the lock until Unlock closes it. Identity queries that descriptor
 * while IdentityOf queries a name, so a caller can compare the two and notice that the name has
 * moved to another file.
 */
#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ombix::platform {

namespace {

// Opened for reading and writing because F_RDLCK needs a readable descriptor and F_WRLCK a
// writable one.
int openLockFile(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

struct flock firstByte(LockMode mode) {
  struct flock fl;
  // Zeroing matters for l_pid: the F_OFD_ commands fail with EINVAL unless it is 0.
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = mode == LockMode::kExclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fl;
}

}  // namespace

base::Result<FileLock> FileLock::TryLock(const std::string& path, LockMode mode) {
  int fd = openLockFile(path);
  if (fd < 0) return base::Errorf("open lock {}: {}", path, std::strerror(errno));
  struct flock fl = firstByte(mode);
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    // POSIX allows either code for a conflicting lock.
    if (err == EAGAIN || err == EACCES) return ErrLockHeld;
    return base::Errorf("lock {}: {}", path, std::strerror(err));
  }
  return FileLock(fd);
}

base::Result<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    base::Error e = base::Errorf("stat {}: {}", path, std::strerror(err));
    if (err == ENOENT) return base::Error::Wrap(e.Text(), base::ErrNotFound);
    return e;
  }
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

base::Result<FileIdentity> FileLock::Identity() const {
  if (fd_ == kNone) return base::Error("the lock is not held");
  struct stat st;
  if (::fstat(static_cast<int>(fd_), &st) != 0) return base::Errorf("stat lock: {}", std::strerror(errno));
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void FileLock::Unlock() {
  if (fd_ != kNone) {
    ::close(static_cast<int>(fd_));
    fd_ = kNone;
  }
}

}  // namespace ombix::platform

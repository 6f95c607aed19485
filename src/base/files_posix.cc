#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/clock.h"
#include "base/fileio.h"

namespace ombix::base {
namespace {

Error sysError(std::string_view what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// Creates a fresh owner-only file beside path, named path + ".tmp-" and
// random characters; exclusive creation means no two writers (threads or
// processes) ever share one, and nothing already there is reused.
Result<int> openTemp(const std::string& path, std::string& tmp) {
  for (int attempt = 0;; ++attempt) {
    tmp = path + ".tmp-" + Random::Secure().Hex(6);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt >= 16) return sysError("open", tmp, errno);
  }
}

}  // namespace

namespace {

// Writes data to fd (open on tmp), flushes it when asked, closes it and
// renames tmp over path; tmp is removed on every failure.
Status writeThrough(int fd, const std::string& tmp, const std::string& path, std::string_view data, Sync sync) {
  auto fail = [&](std::string_view what, const std::string& name, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return sysError(what, name, err);
  };
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", tmp, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (sync == Sync::kYes && ::fsync(fd) != 0) return fail("sync", tmp, errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", path, errno);
  return Ok();
}

}  // namespace

Status WritePrivate(const std::string& path, std::string_view data, Sync sync) {
  std::string tmp;
  int fd = TRY(openTemp(path, tmp));
  // A umask cannot widen the mode, but one that took the owner's own rights
  // away would leave a file that the next read cannot open.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return sysError("chmod", tmp, err);
  }
  return writeThrough(fd, tmp, path, data, sync);
}

Status WriteVia(const std::string& tmp, const std::string& path, std::string_view data, unsigned mode, Sync sync) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return sysError("open", tmp, errno);
  // An existing temporary file left by a crash may carry other permissions.
  ::fchmod(fd, static_cast<mode_t>(mode));
  return writeThrough(fd, tmp, path, data, sync);
}

Result<bool> PlaceNew(const std::string& from, const std::string& to) {
  int linked = ::link(from.c_str(), to.c_str());
  int err = errno;
  ::unlink(from.c_str());
  if (linked == 0) return true;
  if (err == EEXIST) return false;
  return sysError("create", to, err);
}

Status MakePrivateDirs(const std::string& path) {
  if (path.empty()) return Error("mkdir: empty path");
  std::string cur;
  std::size_t i = 0;
  if (path[0] == '/') {
    cur = "/";
    i = 1;
  }
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      if (!cur.empty() && cur.back() != '/') cur += '/';
      cur.append(path, i, j - i);
      if (::mkdir(cur.c_str(), 0700) != 0) {
        int err = errno;
        struct stat st;
        if (err != EEXIST) return sysError("mkdir", cur, err);
        if (::stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return sysError("mkdir", cur, ENOTDIR);
      }
    }
    i = j + 1;
  }
  return Ok();
}

Result<std::string> ReadFileLimited(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return Error::Wrap("open " + path, ErrNotFound);
    return sysError("open", path, err);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return Error(fmt::format("read {}: larger than {} bytes", path, limit));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return MakeFreshDir(base.string(), prefix);
}

}  // namespace ombix::base

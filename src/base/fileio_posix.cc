/*
 * Carries out the file operations with POSIX calls. A File owns one descriptor in h_, with -1 for
 * none, and hands it on when moved. Opening, reading and writing start again when a signal
 * interrupts them, and failures go through sysError, which turns errno into an error naming the
 * path.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fileio.h"

namespace ombix::base {
namespace {

// Takes errno as a value because the calls in here may change it. The text is already complete, so
// the sentinel is attached as a cause for Is without adding its own words.
Error sysError(std::string_view what, const std::string& path, int err) {
  std::string text = fmt::format("{} {}: {}", what, path, std::strerror(err));
  if (err == ENOENT) return Error::WithCause(std::move(text), ErrNotFound);
  if (err == EEXIST) return Error::WithCause(std::move(text), ErrExists);
  return Error(std::move(text));
}

}  // namespace

File::~File() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
}

File::File(File&& other) noexcept : h_(other.h_), path_(std::move(other.path_)) { other.h_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this test, moving a File onto itself would close its descriptor and lose it.
  if (this != &other) {
    if (h_ >= 0) ::close(static_cast<int>(h_));
    h_ = other.h_;
    path_ = std::move(other.path_);
    other.h_ = -1;
  }
  return *this;
}

Result<File> File::Open(const std::string& path, unsigned flags, unsigned mode) {
  // Keeps the descriptor from passing to programs started with exec.
  int oflags = O_CLOEXEC;
  // kAppend alone is enough to open for writing; adding kRead gives O_RDWR.
  bool write = flags & (kWrite | kAppend);
  if (write && (flags & kRead)) {
    oflags |= O_RDWR;
  } else if (write) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  if (flags & kAppend) oflags |= O_APPEND;
  if (flags & kCreate) oflags |= O_CREAT;
  // O_EXCL has no defined meaning without O_CREAT, so kExclusive alone is ignored.
  if ((flags & kCreate) && (flags & kExclusive)) oflags |= O_EXCL;
  if (flags & kTruncate) oflags |= O_TRUNC;
  if (flags & kNoFollow) oflags |= O_NOFOLLOW;
  for (;;) {
    int fd = ::open(path.c_str(), oflags, static_cast<mode_t>(mode & 07777));
    if (fd >= 0) return File(fd, path);
    if (errno != EINTR) return sysError("open", path, errno);
  }
}

bool File::IsOpen() const { return h_ >= 0; }

Result<std::size_t> File::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(static_cast<int>(h_), buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return sysError("read", path_, errno);
  }
}

// pread may return less than asked, so this goes on until n bytes or the end of the file. For 10
// bytes at offset 95 of a 100-byte file, the first call gives 5, the next gives 0, and the result
// is 5.
Result<std::size_t> File::ReadAt(char* buf, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(static_cast<int>(h_), buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path_, errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Each turn goes on after the bytes the last write took. An error can leave the first part of data
// already written; empty data succeeds without a call.
Status File::WriteAll(std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t w = ::write(static_cast<int>(h_), p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path_, errno);
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return Ok();
}

Status File::Sync() {
  if (::fsync(static_cast<int>(h_)) != 0) return sysError("sync", path_, errno);
  return Ok();
}

Status File::SetMode(unsigned mode) {
  if (::fchmod(static_cast<int>(h_), static_cast<mode_t>(mode & 07777)) != 0) return sysError("chmod", path_, errno);
  return Ok();
}

Result<std::uint64_t> File::Size() const {
  struct stat st;
  if (::fstat(static_cast<int>(h_), &st) != 0) return sysError("stat", path_, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Status File::Close() {
  if (h_ < 0) return Ok();
  int rc = ::close(static_cast<int>(h_));
  int err = errno;
  // Given up whatever close returned, so neither the destructor nor a second Close closes the
  // number again, which may by then belong to another file. For the same reason an interrupted
  // close is not repeated but counts as done.
  h_ = -1;
  if (rc != 0 && err != EINTR) return sysError("close", path_, err);
  return Ok();
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename", from, errno);
  return Ok();
}

Status RenameOver(const std::string& from, const std::string& to, const std::string&) { return Rename(from, to); }

Result<PathInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return sysError("stat", path, errno);
  PathInfo info;
  info.Regular = S_ISREG(st.st_mode);
  info.Dir = S_ISDIR(st.st_mode);
  info.Size = static_cast<std::uint64_t>(st.st_size);
  info.Device = static_cast<std::uint64_t>(st.st_dev);
  // Inode numbers are unique within one device, so two files are the same when both Device and Id
  // match.
  info.Id = static_cast<std::uint64_t>(st.st_ino);
  return info;
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return sysError("remove", path, errno);
  return Ok();
}

Status SyncPath(const std::string& path) {
  // Read access is enough for fsync and is the way a folder can be opened. A symbolic link as the
  // last part of the path makes the open fail.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return sysError("open", path, errno);
  if (::fsync(fd) != 0) {
    // Saved first, as close may overwrite errno.
    int err = errno;
    ::close(fd);
    return sysError("sync", path, err);
  }
  ::close(fd);
  return Ok();
}

Status RestrictToOwner(const std::string& path) {
  struct stat st;
  // Both stat and chmod follow links, so the kind is read from the same target whose mode is
  // changed. A folder needs the execute bit for its owner to enter it, hence 0700.
  if (::stat(path.c_str(), &st) != 0) return sysError("chmod", path, errno);
  if (::chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600) != 0) return sysError("chmod", path, errno);
  return Ok();
}

Result<std::string> MakeFreshDir(const std::string& parent, std::string_view prefix) {
  std::string tmpl = parent + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp writes the random characters over the X's in place, so tmpl holds the real name
  // afterwards, and it creates the folder with mode 0700.
  if (!::mkdtemp(tmpl.data())) return sysError("mkdir", tmpl, errno);
  return tmpl;
}

}  // namespace ombix::base

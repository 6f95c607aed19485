#include "selfupdate/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/files.h"

namespace ombix::selfupdate {
namespace {

base::Error sysError(std::string_view what, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(err));
}

}  // namespace

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

base::Result<std::vector<std::string>> OSFS::List(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return sysError("open", dir, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

base::Result<std::string> OSFS::ReadFile(const std::string& path) { return base::ReadFile(path); }

base::Status OSFS::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return sysError("remove", path, errno);
  return {};
}

base::Status OSFS::Rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return sysError("rename", from, errno);
  return {};
}

base::Result<FileInfo> OSFS::Stat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return sysError("stat", path, errno);
  FileInfo fi;
  fi.Regular = S_ISREG(st.st_mode);
  fi.Dir = S_ISDIR(st.st_mode);
  fi.Size = static_cast<std::uint64_t>(st.st_size);
  fi.Device = st.st_dev;
  fi.Inode = st.st_ino;
  return fi;
}

base::Status OSFS::WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
  if (fd < 0) return sysError("open", path, errno);
  int werr = 0;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      werr = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  int ferr = werr ? 0 : (::fsync(fd) == 0 ? 0 : errno);
  int cerr = ::close(fd) == 0 ? 0 : errno;
  if (werr) return sysError("write", path, werr);
  if (ferr) return sysError("flush", path, ferr);
  if (cerr) return sysError("close", path, cerr);
  if (::chmod(path.c_str(), mode & 07777) != 0) return sysError("chmod", path, errno);
  return {};
}

base::Status OSFS::Link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return sysError("link", to, errno);
  return {};
}

base::Status OSFS::SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", dir, errno);
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err) return sysError("flush", dir, err);
  return {};
}

}  // namespace ombix::selfupdate

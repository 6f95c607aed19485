#include "selfupdate/fs.h"

#include <chrono>
#include <filesystem>

#include "base/clock.h"
#include "base/fileio.h"
#include "base/files.h"

namespace ombix::selfupdate {

// A Windows path may be spelt with either separator: the system names the
// running program with backslashes, the program's own joins use slashes.
#ifdef _WIN32
constexpr const char* kSeparators = "/\\";
#else
constexpr const char* kSeparators = "/";
#endif

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of(kSeparators);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.find_last_of(kSeparators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinIn(const std::string& dir, const std::string& name) {
#ifdef _WIN32
  if (dir.find('\\') != std::string::npos && dir.find('/') == std::string::npos) {
    return dir.ends_with('\\') ? dir + name : dir + "\\" + name;
  }
#endif
  return base::JoinPath(dir, name);
}

base::Result<std::vector<std::string>> OSFS::List(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(base::FsPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(base::PathText(it->path().filename()));
  }
  if (ec) return base::Errorf("open {}: {}", dir, ec.message());
  return names;
}

base::Result<std::string> OSFS::ReadFile(const std::string& path) { return base::ReadFile(path); }

base::Status OSFS::Remove(const std::string& path) { return base::RemoveFile(path); }

base::Status OSFS::Rename(const std::string& from, const std::string& to) {
  // A running program's file is renamed aside rather than replaced where the
  // system keeps it (Windows); the next start's clean-up removes it.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::Real().Now().time_since_epoch()).count();
  return base::RenameOver(from, to, to + ".old-" + std::to_string(ns));
}

base::Result<FileInfo> OSFS::Stat(const std::string& path) {
  base::PathInfo st = TRY(base::Lstat(path));
  FileInfo fi;
  fi.Regular = st.Regular;
  fi.Dir = st.Dir;
  fi.Size = st.Size;
  fi.Device = st.Device;
  fi.Inode = st.Id;
  return fi;
}

base::Status OSFS::WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  base::File f = TRY(base::File::Open(path, base::kWrite | base::kCreate | base::kTruncate, mode & 07777));
  TRY(f.WriteAll(data));
  TRY(f.Sync());
  TRY(f.Close());
  // Only the finished file gets its mode (an executable one, say); on
  // Windows a mode without the owner's write bit makes it read-only.
  std::error_code ec;
  std::filesystem::permissions(base::FsPath(path), std::filesystem::perms(mode & 07777), ec);
  if (ec) return base::Errorf("chmod {}: {}", path, ec.message());
  return {};
}

base::Status OSFS::Link(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::create_hard_link(base::FsPath(from), base::FsPath(to), ec);
  if (ec) return base::Errorf("link {}: {}", to, ec.message());
  return {};
}

base::Status OSFS::SyncDir(const std::string& dir) { return base::SyncPath(dir); }

}  // namespace ombix::selfupdate

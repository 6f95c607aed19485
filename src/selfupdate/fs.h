// The file operations that the swap of program files uses, behind one small
// interface so that the swap logic can run on a fake file system in tests
// (power cuts, files that cannot be removed while they run). OSFS is the
// machine's; it keeps no state and may be used from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombix::selfupdate {

struct FileInfo {
  bool Regular = false;  // a plain file (not followed through a link)
  bool Dir = false;
  std::uint64_t Size = 0;
  // Which file this is: two names of one file (hard links) give the same id.
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  bool SameFile(const FileInfo& o) const { return Device == o.Device && Inode == o.Inode; }
};

class FS {
 public:
  virtual ~FS() = default;
  // The names in a folder (no "." or "..").
  virtual base::Result<std::vector<std::string>> List(const std::string& dir) = 0;
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
  virtual base::Status Remove(const std::string& path) = 0;
  // Replaces an existing to.
  virtual base::Status Rename(const std::string& from, const std::string& to) = 0;
  // An error counts as absent.
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
  // Creates or truncates path, writes data, flushes it to disk, closes it,
  // and only then sets the permission bits to mode.
  virtual base::Status WriteFile(const std::string& path, std::string_view data, unsigned mode) = 0;
  // A second name to for the file from; fails when to exists.
  virtual base::Status Link(const std::string& from, const std::string& to) = 0;
  // Flushes a folder's names to disk.
  virtual base::Status SyncDir(const std::string& dir) = 0;
};

class OSFS : public FS {
 public:
  base::Result<std::vector<std::string>> List(const std::string& dir) override;
  base::Result<std::string> ReadFile(const std::string& path) override;
  base::Status Remove(const std::string& path) override;
  base::Status Rename(const std::string& from, const std::string& to) override;
  base::Result<FileInfo> Stat(const std::string& path) override;
  base::Status WriteFile(const std::string& path, std::string_view data, unsigned mode) override;
  base::Status Link(const std::string& from, const std::string& to) override;
  base::Status SyncDir(const std::string& dir) override;
};

// The folder part of a path ("." when it has none).
std::string DirOf(const std::string& path);
// The last element of a path.
std::string BaseOf(const std::string& path);
// name in the folder dir, joined with the separator dir is spelt with: a
// program folder that Windows names with backslashes keeps them, so that
// every path beside the program (the update log's, the record's, the login
// item's) is spelt one way. Elsewhere, and for any other folder, "/".
std::string JoinIn(const std::string& dir, const std::string& name);

}  // namespace ombix::selfupdate

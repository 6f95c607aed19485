// Open files and the few calls on names that std::filesystem does not make
// the way the packages need: a move-only File (a descriptor on POSIX,
// fileio_posix.cc; a handle on Windows, fileio_win.cc) that closes itself,
// with whole writes, reads at an offset, flushes and sizes; and renames,
// removals, flushes by name and fresh folders. No operating-system header is
// needed to use them.
//
// What the packages rely on holds on both systems: an open file may be
// renamed or removed by anyone meanwhile (the open handle keeps reading and
// writing the same file), an append-only file takes every write at its end
// even from several handles at once, and a mode is the POSIX one (on
// Windows a mode without rights for group and others makes the new file
// the current user's alone; other bits have no meaning there).
//
// A File is used by one thread at a time; the functions on names may be
// called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace ombix::base {

// How File::Open opens; combine with |.
enum OpenFlags : unsigned {
  kRead = 1u << 0,
  kWrite = 1u << 1,
  // Every write goes to the end (implies kWrite).
  kAppend = 1u << 2,
  // Created when missing, with the mode given.
  kCreate = 1u << 3,
  // With kCreate: fails with ErrExists when the name is taken.
  kExclusive = 1u << 4,
  // Emptied when it exists.
  kTruncate = 1u << 5,
  // A symbolic link (a reparse point on Windows) is refused, not followed.
  kNoFollow = 1u << 6,
};

// An exclusive creation found the name taken (wrapped, with the name).
extern const Error ErrExists;

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens path; ErrNotFound (wrapped) when it is missing and not created,
  // ErrExists (wrapped) when an exclusive creation finds it. The error's
  // text names the path.
  static Result<File> Open(const std::string& path, unsigned flags, unsigned mode = 0600);

  bool IsOpen() const;
  const std::string& Path() const { return path_; }

  // Up to n bytes from the current position; 0 at the end.
  Result<std::size_t> Read(char* buf, std::size_t n);
  // n bytes from offset on, fewer only where the file ends (0 at or past
  // its end). Does not take part in Read's position on POSIX; on Windows it
  // moves it, so a file is read one way or the other.
  Result<std::size_t> ReadAt(char* buf, std::size_t n, std::uint64_t offset);
  // All of data, or an error.
  Status WriteAll(std::string_view data);
  // The file's data and size on the disk.
  Status Sync();
  // The POSIX mode, whatever the umask took away; on Windows nothing to do
  // (the access list was given at creation).
  Status SetMode(unsigned mode);
  Result<std::uint64_t> Size() const;
  // Closes now and says whether the close failed (a late write error on
  // some file systems); the destructor closes silently.
  Status Close();

 private:
  File(std::intptr_t h, std::string path) : h_(h), path_(std::move(path)) {}
  std::intptr_t h_ = -1;
  std::string path_;
};

// Gives the file or folder from the name to (replacing a file there).
Status Rename(const std::string& from, const std::string& to);
// Rename for program files. Windows will not replace the file of a running
// program, but lets it be renamed: when the plain rename is refused, what
// stands at to is first renamed to aside (and put back should the second
// rename fail). On POSIX, Rename.
Status RenameOver(const std::string& from, const std::string& to, const std::string& aside);

// What a name is, not followed through a link. Id tells files apart: two
// names of one file (hard links) give the same.
struct PathInfo {
  bool Regular = false;  // a plain file
  bool Dir = false;
  std::uint64_t Size = 0;
  std::uint64_t Device = 0;
  std::uint64_t Id = 0;
};
// ErrNotFound (wrapped) when nothing has the name.
Result<PathInfo> Lstat(const std::string& path);
// Removes a file; ErrNotFound (wrapped) when there is none.
Status RemoveFile(const std::string& path);
// Flushes a file or a folder (its names) to disk by name. On Windows a
// folder's names need no flush of their own, and nothing happens.
Status SyncPath(const std::string& path);
// Makes an existing file or folder its owner's alone: mode 0600 or 0700 on
// POSIX, an access list for the current user on Windows (a folder's passed
// on to what is made inside it later).
Status RestrictToOwner(const std::string& path);
// A fresh folder inside parent named prefix and random characters, for its
// owner alone.
Result<std::string> MakeFreshDir(const std::string& parent, std::string_view prefix);

}  // namespace ombix::base

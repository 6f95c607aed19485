// Locks on the first byte of a small lock file, shared by every process of
// the program: exclusive, shared, and exclusive without waiting. Built on
// open-file-description locks, so two holders in one process exclude each
// other too; the descriptor is close-on-exec and the lock ends with it.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace ombix::platform {

enum class LockMode { kExclusive, kShared };

// Which file a name stood for: a lock file unlinked and made again under the
// same name is another file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file at path now (a link is not followed); ErrNotFound (wrapped) when
// there is none.
base::Result<FileIdentity> IdentityOf(const std::string& path);

class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Unlock(); }
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Waits for the lock (the wait ends with ctx). The file is created 0600.
  static base::Result<FileLock> Lock(const base::ContextPtr& ctx, const std::string& path, LockMode mode);
  // Exclusive without waiting; ErrLockHeld when another holder has it.
  static base::Result<FileLock> TryLock(const std::string& path, LockMode mode = LockMode::kExclusive);
  void Unlock();
  bool Held() const { return fd_ >= 0; }
  // The locked file, whatever name it has now.
  base::Result<FileIdentity> Identity() const;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

extern const base::Error ErrLockHeld;

}  // namespace ombix::platform

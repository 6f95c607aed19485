// Locks on the first byte of a small lock file, shared by every process of
// the program: exclusive, shared, and exclusive without waiting. Built on
// the system's byte-range locks that belong to one open file (LockFileEx on
// Windows, open-file-description locks elsewhere), so two holders in one
// process exclude each other too; the file is not inherited by child
// processes and the lock ends when it is closed.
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
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = kNone; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Waits for the lock (the wait ends with ctx). The file is created 0600.
  static base::Result<FileLock> Lock(const base::ContextPtr& ctx, const std::string& path, LockMode mode);
  // Exclusive without waiting; ErrLockHeld when another holder has it.
  static base::Result<FileLock> TryLock(const std::string& path, LockMode mode = LockMode::kExclusive);
  void Unlock();
  bool Held() const { return fd_ != kNone; }
  // The locked file, whatever name it has now.
  base::Result<FileIdentity> Identity() const;

 private:
  // The open lock file: a descriptor, or on Windows a handle (whose
  // INVALID_HANDLE_VALUE is kNone too).
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t fd) : fd_(fd) {}
  std::intptr_t fd_ = kNone;
};

extern const base::Error ErrLockHeld;

}  // namespace ombix::platform

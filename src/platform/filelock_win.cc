/*
 * Opens the lock file with an owner-only access list and asks LockFileEx for its first byte; the
 * handle, stored as an integer in fd_, then carries the lock until Unlock. Identity asks that
 * handle which file it is, and IdentityOf opens a name briefly for the same query, so the two
 * results can be compared. Error codes are read before a handle is closed, since CloseHandle may
 * replace them.
 */
#include <windows.h>

#include "base/owneronly.h"
#include "base/wide.h"
#include "platform/filelock.h"

namespace ombix::platform {
namespace {

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

base::Error sysError(std::string_view what, const std::string& path, DWORD code) {
  return base::Errorf("{} {}: {}", what, path, base::SystemErrorText(code));
}

base::Result<FileIdentity> identityOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return base::LastError("stat lock");
  // Widened before the shift, as shifting a 32-bit DWORD by 32 is undefined. High 1 and low 2 give
  // 0x100000002.
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

base::Result<FileLock> FileLock::TryLock(const std::string& path, LockMode mode) {
  std::wstring wide = TRY(base::Widen(path));
  base::OwnerOnly sd(false);
  // Checked before the open: with a null descriptor CreateFileW would create the file with default
  // access.
  if (!sd.get()) return base::Errorf("open lock {}: no access list for the current user alone", path);
  // Others may delete or replace the file while it is locked, as on other
  // systems: the lock stays with the file that was opened.
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           sd.get(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysError("open lock", path, ::GetLastError());
  // Without the exclusive flag LockFileEx takes a shared lock; the immediate flag turns a conflict
  // into an error instead of a wait.
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (mode == LockMode::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  OVERLAPPED at{};  // offset 0
  if (!::LockFileEx(h, flags, 0, 1, 0, &at)) {
    DWORD code = ::GetLastError();
    ::CloseHandle(h);
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return ErrLockHeld;
    return sysError("lock", path, code);
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h));
}

// Opens with no access rights, which is enough to read the identity; backup semantics let the name
// be a folder too.
base::Result<FileIdentity> IdentityOf(const std::string& path) {
  std::wstring wide = TRY(base::Widen(path));
  // A link is not followed: the identity is the link's own.
  HANDLE h = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    base::Error e = sysError("stat", path, code);
    // A missing parent folder counts as not found, just like a missing file.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return base::Error::Wrap(e.Text(), base::ErrNotFound);
    return e;
  }
  auto id = identityOf(h);
  ::CloseHandle(h);
  return id;
}

base::Result<FileIdentity> FileLock::Identity() const {
  if (fd_ == kNone) return base::Error("the lock is not held");
  return identityOf(handleOf(fd_));
}

// Unlocks explicitly because Windows sets no moment for dropping locks left at close. Resetting
// fd_ makes a second call, or the destructor after it, do nothing.
void FileLock::Unlock() {
  if (fd_ != kNone) {
    OVERLAPPED at{};
    ::UnlockFileEx(handleOf(fd_), 0, 1, 0, &at);
    ::CloseHandle(handleOf(fd_));
    fd_ = kNone;
  }
}

}  // namespace ombix::platform

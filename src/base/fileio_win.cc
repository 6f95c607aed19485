/*
 * Carries out the file layer on Win32 handles. Paths arrive as UTF-8 and are widened before the
 * system sees them, and sysError turns system codes into errors that callers can tell apart by
 * cause. An open File owns one handle, kept as an integer, and its reads, writes and flushes work
 * on that handle. The free functions act by name instead. Owner-only access is given at creation
 * by Open and MakeFreshDir, and afterwards by RestrictToOwner.
 */
#include <windows.h>
#include <aclapi.h>

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/fileio.h"
#include "base/owneronly.h"
#include "base/wide.h"

namespace ombix::base {
namespace {

// Two codes map to each cause, so a missing folder on the way counts as not found just like a
// missing file; any other code yields text alone. The code is a parameter because later system
// calls can overwrite GetLastError.
Error sysError(std::string_view what, const std::string& path, DWORD code) {
  std::string text = fmt::format("{} {}: {}", what, path, SystemErrorText(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Error::WithCause(std::move(text), ErrNotFound);
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return Error::WithCause(std::move(text), ErrExists);
  return Error(std::move(text));
}

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

File::~File() {
  if (IsOpen()) ::CloseHandle(handleOf(h_));
}

// The source is left with -1, so its destructor does not close the handle that now belongs here.
File::File(File&& other) noexcept : h_(other.h_), path_(std::move(other.path_)) { other.h_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the very handle it is meant to keep.
  if (this != &other) {
    if (IsOpen()) ::CloseHandle(handleOf(h_));
    h_ = other.h_;
    path_ = std::move(other.path_);
    other.h_ = -1;
  }
  return *this;
}

// Turns the flags into access rights, a disposition and attributes. For example, kAppend | kCreate
// asks for appending rights with OPEN_ALWAYS, and kRead | kWrite for both generic rights with
// OPEN_EXISTING. When kAppend and kWrite are both given, the kAppend branch is taken.
Result<File> File::Open(const std::string& path, unsigned flags, unsigned mode) {
  auto wpath = Widen(path);
  if (!wpath.has_value()) return Error::Wrap("open " + path, wpath.error());
  DWORD access = 0;
  if (flags & kRead) access |= GENERIC_READ;
  if (flags & kAppend) {
    // Appending rights without the right to write anywhere: the system puts
    // every write at the end, also when several handles append at once.
    access |= FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
    if (flags & kTruncate) access |= GENERIC_WRITE;
  } else if (flags & kWrite) {
    access |= GENERIC_WRITE;
  }
  DWORD disposition = OPEN_EXISTING;
  if (flags & kCreate) {
    // Exclusive creation outranks truncation, since a file just made is empty anyway. Without
    // kCreate, kExclusive has no effect.
    if (flags & kExclusive) {
      disposition = CREATE_NEW;
    } else if (flags & kTruncate) {
      disposition = CREATE_ALWAYS;
    } else {
      disposition = OPEN_ALWAYS;
    }
  } else if (flags & kTruncate) {
    disposition = TRUNCATE_EXISTING;
  }
  // Others may rename or remove the file while it is open, as on POSIX.
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  DWORD attrs = FILE_ATTRIBUTE_NORMAL;
  // Opens a link itself instead of its target, which lets the attribute check after opening
  // recognise and refuse it.
  if (flags & kNoFollow) attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Windows has no modes: a file meant for its owner alone gets an access
  // list to match, any other takes its folder's.
  OwnerOnly sd(false);
  SECURITY_ATTRIBUTES* security = nullptr;
  // The bits 077 belong to group and others: 0600 & 077 is 0 and asks for the owner-only list,
  // 0644 & 077 is 044 and does not. If the list cannot be built, the open fails rather than create
  // a file with the folder's access. The system applies the list only to a file it creates; an
  // existing one keeps its own.
  if ((flags & kCreate) && (mode & 077) == 0) {
    if (!sd.get()) return Error(fmt::format("open {}: no access list for the current user alone", path));
    security = sd.get();
  }
  HANDLE h = ::CreateFileW(wpath->c_str(), access, share, security, disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysError("open", path, ::GetLastError());
  // From here f owns the handle, so the error returns below close it through the destructor.
  File f(reinterpret_cast<std::intptr_t>(h), path);
  if (flags & kNoFollow) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) return sysError("open", path, ::GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return Error(fmt::format("open {}: a link, not followed", path));
    }
  }
  return f;
}

// Close and moves leave -1 behind; 0 counts as closed too.
bool File::IsOpen() const { return h_ != -1 && h_ != 0; }

// Reads once at the handle's current position and may return less than asked. A request is cut to
// 1 GiB because ReadFile counts in a DWORD. The end of a file and a pipe closed by its writer both
// come back as 0 bytes, not as an error.
Result<std::size_t> File::Read(char* buf, std::size_t n) {
  DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!::ReadFile(handleOf(h_), buf, want, &got, nullptr)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return std::size_t{0};
    return sysError("read", path_, code);
  }
  return static_cast<std::size_t>(got);
}

// Repeats until n bytes have arrived or the file ends, so a short count means the end. Asking for
// 10 bytes at offset 8 of a 10-byte file reads 2, finds the end at offset 10 and returns 2.
Result<std::size_t> File::ReadAt(char* buf, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    std::size_t left = n - got;
    DWORD want = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    std::uint64_t at = offset + got;
    OVERLAPPED ov{};
    // The offset travels in two 32-bit halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
    ov.Offset = static_cast<DWORD>(at & 0xffffffffu);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD r = 0;
    if (!::ReadFile(handleOf(h_), buf + got, want, &r, &ov)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      return sysError("read", path_, code);
    }
    if (r == 0) break;
    got += r;
  }
  return got;
}

// Moves on by the count the system reports, so a partial write continues where it stopped. Empty
// data succeeds without a system call; a failure midway leaves the earlier chunks written.
Status File::WriteAll(std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::WriteFile(handleOf(h_), p, chunk, &n, nullptr)) return sysError("write", path_, ::GetLastError());
    p += n;
    left -= n;
  }
  return Ok();
}

Status File::Sync() {
  if (!::FlushFileBuffers(handleOf(h_))) return sysError("sync", path_, ::GetLastError());
  return Ok();
}

// Accepts any mode and changes nothing; access is settled in Open or by RestrictToOwner.
Status File::SetMode(unsigned) { return Ok(); }

Result<std::uint64_t> File::Size() const {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(handleOf(h_), &size)) return sysError("stat", path_, ::GetLastError());
  return static_cast<std::uint64_t>(size.QuadPart);
}

// Closing twice is a success. The handle is forgotten even when closing fails, so the destructor
// does not try it again.
Status File::Close() {
  if (!IsOpen()) return Ok();
  BOOL closed = ::CloseHandle(handleOf(h_));
  h_ = -1;
  if (!closed) return sysError("close", path_, ::GetLastError());
  return Ok();
}

Status Rename(const std::string& from, const std::string& to) {
  auto wfrom = Widen(from);
  if (!wfrom.has_value()) return Error::Wrap("rename " + from, wfrom.error());
  auto wto = Widen(to);
  if (!wto.has_value()) return Error::Wrap("rename " + from, wto.error());
  // A reader that has the target open (even one that allows deletion) makes
  // the replacement fail for the moment it holds it; the rename waits that
  // out for a short while rather than fail a change that another process
  // merely looked at.
  // A folder is never replaced, and one in use stays in use: no waiting.
  auto isFolder = [](const std::wstring& p) {
    DWORD attrs = ::GetFileAttributesW(p.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  };
  // A folder replaces nothing: moved over a file it would take its place.
  DWORD flags = MOVEFILE_WRITE_THROUGH | (isFolder(*wfrom) ? 0 : MOVEFILE_REPLACE_EXISTING);
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(wfrom->c_str(), wto->c_str(), flags)) return Ok();
    DWORD code = ::GetLastError();
    // Waiting is worthwhile only for the two codes a passing reader can cause, with no folder on
    // either side and attempts left.
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || isFolder(*wto) || isFolder(*wfrom) ||
        attempt >= 200) {
      return sysError("rename", from, code);
    }
    // Twenty waits of 1 ms and then 180 of 10 ms: at least 1.82 seconds of sleep before the last
    // failure is returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 20 ? 1 : 10));
  }
}

// Replaces a file that the system refuses to overwrite but lets be renamed, such as a running
// program's: to moves to aside, then from takes its name. For a moment nothing has the name to. If
// the second move fails, the old file is moved back and that move's error is returned. After
// success by this route the old file remains at aside.
Status RenameOver(const std::string& from, const std::string& to, const std::string& aside) {
  auto wfrom = Widen(from);
  auto wto = Widen(to);
  auto waside = Widen(aside);
  if (!wfrom.has_value() || !wto.has_value() || !waside.has_value()) {
    return Error("rename " + from + ": the name is not valid UTF-8");
  }
  DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (::MoveFileExW(wfrom->c_str(), wto->c_str(), flags)) return Ok();
  DWORD code = ::GetLastError();
  DWORD attrs = ::GetFileAttributesW(wto->c_str());
  // Only a denied replacement of an existing file goes on to the detour; a missing target or a
  // folder returns the first error.
  if (code != ERROR_ACCESS_DENIED || attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return sysError("rename", from, code);
  }
  // There is no replace flag here, so a file already at aside makes this step fail with from and
  // to still in place.
  if (!::MoveFileExW(wto->c_str(), waside->c_str(), MOVEFILE_WRITE_THROUGH)) {
    return sysError("rename", to, ::GetLastError());
  }
  if (::MoveFileExW(wfrom->c_str(), wto->c_str(), flags)) return Ok();
  code = ::GetLastError();
  ::MoveFileExW(waside->c_str(), wto->c_str(), MOVEFILE_WRITE_THROUGH);
  return sysError("rename", from, code);
}

// Describes the name itself, so a link is neither Dir nor Regular. The backup flag is what lets a
// folder be opened at all. Device and Id together identify a file, whichever name it was reached
// by.
Result<PathInfo> Lstat(const std::string& path) {
  auto wpath = Widen(path);
  if (!wpath.has_value()) return Error::Wrap("stat " + path, wpath.error());
  // Reading attributes only: a running program's file opens too.
  HANDLE h = ::CreateFileW(wpath->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysError("stat", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION fi;
  BOOL got = ::GetFileInformationByHandle(h, &fi);
  // Saved before CloseHandle, which may overwrite it.
  DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (!got) return sysError("stat", path, code);
  PathInfo info;
  bool link = fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  info.Dir = !link && (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  info.Regular = !link && !info.Dir;
  info.Size = (static_cast<std::uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
  info.Device = fi.dwVolumeSerialNumber;
  info.Id = (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  return info;
}

Status RemoveFile(const std::string& path) {
  auto wpath = Widen(path);
  if (!wpath.has_value()) return Error::Wrap("remove " + path, wpath.error());
  if (!::DeleteFileW(wpath->c_str())) return sysError("remove", path, ::GetLastError());
  return Ok();
}

Status SyncPath(const std::string& path) {
  auto wpath = Widen(path);
  if (!wpath.has_value()) return Error::Wrap("sync " + path, wpath.error());
  DWORD attrs = ::GetFileAttributesW(wpath->c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without this check a missing name would pass for
  // a folder and return Ok.
  if (attrs == INVALID_FILE_ATTRIBUTES) return sysError("open", path, ::GetLastError());
  // The file system journals its names: a folder has nothing to flush.
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Ok();
  // Flushing takes the right to write.
  HANDLE h = ::CreateFileW(wpath->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysError("open", path, ::GetLastError());
  BOOL flushed = ::FlushFileBuffers(h);
  DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (!flushed) return sysError("sync", path, code);
  return Ok();
}

Status RestrictToOwner(const std::string& path) {
  auto wpath = Widen(path);
  if (!wpath.has_value()) return Error::Wrap("chmod " + path, wpath.error());
  DWORD attrs = ::GetFileAttributesW(wpath->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return sysError("chmod", path, ::GetLastError());
  // The list fetched below points into this object's descriptor, so sd must live until the list
  // has been applied.
  OwnerOnly sd((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!sd.get() || !::GetSecurityDescriptorDacl(sd.get()->lpSecurityDescriptor, &present, &dacl, &defaulted) ||
      !present) {
    return Error(fmt::format("chmod {}: no access list for the current user alone", path));
  }
  // Protected: nothing is inherited from the parent any more.
  DWORD code = ::SetNamedSecurityInfoW(wpath->data(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, dacl, nullptr);
  if (code != ERROR_SUCCESS) return sysError("chmod", path, code);
  return Ok();
}

// Builds names from parent, prefix and random characters until one is free. CreateDirectoryW fails
// on a taken name, so success means the folder is new, and it has the owner-only list from the
// start. A parent spelled "C:/tmp" is continued with "/"; one with a backslash, or with no
// separator, gets a backslash.
Result<std::string> MakeFreshDir(const std::string& parent, std::string_view prefix) {
  // The parent's own separator, so that the name reads as one.
  const char* sep = parent.find('\\') == std::string::npos && parent.find('/') != std::string::npos ? "/" : "\\";
  OwnerOnly sd(true);
  for (int attempt = 0;; ++attempt) {
    std::string dir = parent + sep + std::string(prefix) + Random::Secure().Hex(6);
    auto wdir = Widen(dir);
    if (!wdir.has_value()) return Error::Wrap("mkdir " + dir, wdir.error());
    if (!sd.get()) return Error(fmt::format("mkdir {}: no access list for the current user alone", dir));
    if (::CreateDirectoryW(wdir->c_str(), sd.get())) return dir;
    DWORD code = ::GetLastError();
    // Only a taken name deserves another draw; attempts run from 0 to 16, so the seventeenth
    // collision is returned as an error.
    if (code != ERROR_ALREADY_EXISTS || attempt >= 16) return sysError("mkdir", dir, code);
  }
}

}  // namespace ombix::base

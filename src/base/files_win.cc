/*
 * Reads, writes, places and makes files and folders through the wide Win32 calls, with UTF-8 paths
 * widened first and failures returned as errors. Both writers create a temporary file and hand it
 * to one shared routine that fills it, flushes it on request, closes it and renames it over the
 * target, which stays untouched until the data is complete. Private files and new folders get
 * their owner-only access list at creation, and are not made when that list is unavailable.
 */
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/fileio.h"
#include "base/files.h"
#include "base/owneronly.h"
#include "base/wide.h"

namespace ombix::base {
namespace {

Error sysError(std::string_view what, const std::string& path, DWORD code) {
  return Error(fmt::format("{} {}: {}", what, path, SystemErrorText(code)));
}

Error noOwnerOnly(const std::string& path) {
  return Error(fmt::format("create {}: no access list for the current user alone", path));
}

// Writes data to h (open on tmp), flushes it when asked, closes it and moves
// tmp over path; tmp is removed on every failure.
Status writeThrough(HANDLE h, const std::string& tmp, const std::wstring& wtmp, const std::string& path,
                    std::string_view data, Sync sync) {
  // Takes the error code as an argument, since closing and deleting here may change the thread's
  // last error. h is captured by reference, so the handle is closed only while it is still open.
  auto fail = [&](std::string_view what, const std::string& name, DWORD code) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::DeleteFileW(wtmp.c_str());
    return sysError(what, name, code);
  };
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // WriteFile counts in 32 bits, so data goes out in pieces of at most 1 GiB: 2.5 GiB takes
    // pieces of 1, 1 and 0.5.
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::WriteFile(h, p, chunk, &n, nullptr)) return fail("write", tmp, ::GetLastError());
    p += n;
    left -= n;
  }
  if (sync == Sync::kYes && !::FlushFileBuffers(h)) return fail("sync", tmp, ::GetLastError());
  // The handle was opened without sharing, so it must be closed before the rename. Clearing h
  // afterwards keeps fail from closing it twice.
  BOOL closed = ::CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return fail("close", tmp, ::GetLastError());
  auto moved = Rename(tmp, path);
  if (!moved.has_value()) ::DeleteFileW(wtmp.c_str());
  return moved;
}

}  // namespace

Status WritePrivate(const std::string& path, std::string_view data, Sync sync) {
  OwnerOnly sd(false);
  for (int attempt = 0;; ++attempt) {
    std::string tmp = path + ".tmp-" + Random::Secure().Hex(6);
    auto wtmp = Widen(tmp);
    if (!wtmp.has_value()) return Error::Wrap("open " + tmp, wtmp.error());
    if (!sd.get()) return noOwnerOnly(tmp);
    // CREATE_NEW refuses a name that is taken, so an existing file is never written through. Only
    // that refusal draws a new suffix, for at most 17 tries (attempt 0 to 16).
    HANDLE h = ::CreateFileW(wtmp->c_str(), GENERIC_WRITE, 0, sd.get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return writeThrough(h, tmp, *wtmp, path, data, sync);
    DWORD code = ::GetLastError();
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt >= 16) {
      return sysError("open", tmp, code);
    }
  }
}

Status WriteVia(const std::string& tmp, const std::string& path, std::string_view data, unsigned mode, Sync sync) {
  auto wtmp = Widen(tmp);
  if (!wtmp.has_value()) return Error::Wrap("open " + tmp, wtmp.error());
  // Windows has no modes: a file meant for its owner alone gets an access
  // list to match, any other takes the folder's.
  OwnerOnly sd(false);
  SECURITY_ATTRIBUTES* attrs = nullptr;
  // Tests the group and other bits: 0600 leaves 0 and gets the owner-only list, 0644 leaves 044
  // and passes null attributes.
  if ((mode & 077) == 0) {
    if (!sd.get()) return noOwnerOnly(tmp);
    attrs = sd.get();
  }
  HANDLE h = ::CreateFileW(wtmp->c_str(), GENERIC_WRITE, 0, attrs, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysError("open", tmp, ::GetLastError());
  return writeThrough(h, tmp, *wtmp, path, data, sync);
}

// Returns true when moved, false when the name is taken, and an error otherwise. Once both names
// convert, from is gone whatever the outcome: moved or deleted.
Result<bool> PlaceNew(const std::string& from, const std::string& to) {
  auto wfrom = Widen(from);
  auto wto = Widen(to);
  if (!wfrom.has_value() || !wto.has_value()) return Error("create " + to + ": the name is not valid UTF-8");
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
  if (::MoveFileExW(wfrom->c_str(), wto->c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  DWORD code = ::GetLastError();
  ::DeleteFileW(wfrom->c_str());
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  return sysError("create", to, code);
}

Status MakePrivateDirs(const std::string& path) {
  if (path.empty()) return Error("mkdir: empty path");
  // The root that is not made: a drive ("C:" or "C:\"), a share
  // ("\\server\share\") or the root of the current drive.
  std::size_t i = 0;
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  if (path.size() >= 2 && path[1] == ':') {
    i = 2;
  } else if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
    i = 2;
    // Steps over server and share, which can't be created as folders: for "\\srv\pub\a" i ends at
    // 10, the start of "a".
    for (int part = 0; part < 2 && i < path.size(); ++part) {
      while (i < path.size() && !isSep(path[i])) ++i;
      if (i < path.size()) ++i;
    }
  }
  while (i < path.size() && isSep(path[i])) ++i;
  OwnerOnly sd(true);
  // Makes each prefix in turn, parents first: "C:\a\b" gives "C:\a", then "C:\a\b". Doubled or
  // trailing separators give an empty element (j == i) and are skipped.
  while (i <= path.size()) {
    std::size_t j = i;
    while (j < path.size() && !isSep(path[j])) ++j;
    if (j > i) {
      std::string cur = path.substr(0, j);
      auto wcur = Widen(cur);
      if (!wcur.has_value()) return Error::Wrap("mkdir " + cur, wcur.error());
      DWORD attrs = ::GetFileAttributesW(wcur->c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES) {
        if (!sd.get()) return noOwnerOnly(cur);
        if (!::CreateDirectoryW(wcur->c_str(), sd.get())) {
          DWORD code = ::GetLastError();
          // Someone else may have made the folder since the first query. That counts as success,
          // but the attributes are read again so that a file of that name is still refused below.
          attrs = ::GetFileAttributesW(wcur->c_str());
          if (code != ERROR_ALREADY_EXISTS || attrs == INVALID_FILE_ATTRIBUTES) return sysError("mkdir", cur, code);
        }
      }
      if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        return sysError("mkdir", cur, ERROR_DIRECTORY);
      }
    }
    i = j + 1;
  }
  return Ok();
}

Result<std::string> ReadFileLimited(const std::string& path, std::size_t limit) {
  auto wpath = Widen(path);
  if (!wpath.has_value()) return Error::Wrap("open " + path, wpath.error());
  // Readers let writers replace the file under them, as on other systems.
  HANDLE h = ::CreateFileW(wpath->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // A missing file and a missing parent folder both become ErrNotFound, which callers can test
    // for.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return Error::Wrap("open " + path, ErrNotFound);
    }
    return sysError("open", path, code);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD code = ::GetLastError();
      ::CloseHandle(h);
      return sysError("read", path, code);
    }
    if (n == 0) break;
    // Checked before appending, so out never outgrows the limit: with a limit of 100, a file of
    // 100 bytes passes and one of 101 fails.
    if (out.size() + n > limit) {
      ::CloseHandle(h);
      return Error(fmt::format("read {}: larger than {} bytes", path, limit));
    }
    out.append(buf, n);
  }
  ::CloseHandle(h);
  return out;
}

// True for folders as well. A name that can't be widened or a failed query reads as absent.
bool FileExists(const std::string& path) {
  auto wpath = Widen(path);
  return wpath.has_value() && ::GetFileAttributesW(wpath->c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  // With a buffer too small, GetTempPathW returns the size it needs and not a length, so a larger
  // n means buf holds no usable path.
  if (n == 0 || n > MAX_PATH + 1) return Error("mkdtemp: the temporary folder is not known");
  std::string base = Narrow(std::wstring_view(buf, n));
  while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  return MakeFreshDir(base, prefix);
}

}  // namespace ombix::base

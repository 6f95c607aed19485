/*
 * Asks the shell for Documents and the system for the temporary folder, then narrows the answers.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "base/wide.h"
#include "platform/knownfolders.h"

namespace ombix::platform {

std::string DocumentsDir() {
  PWSTR path = nullptr;
  std::string out;
  // The shell allocates path; it is freed below on failure too, where CoTaskMemFree accepts null.
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Documents, KF_FLAG_DEFAULT, nullptr, &path)) && path) {
    out = base::Narrow(path);
  }
  ::CoTaskMemFree(path);
  return out.empty() ? DocumentsUnderHome() : out;
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  // Zero means failure; a larger n is the size needed, with no path in buf.
  if (n == 0 || n > MAX_PATH) return "";
  std::wstring_view path(buf, n);
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.remove_suffix(1);
  return base::Narrow(path);
}

}  // namespace ombix::platform

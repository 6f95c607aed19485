#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "base/wide.h"
#include "platform/knownfolders.h"

namespace ombix::platform {

std::string EnvValue(const char* name) {
  auto wide = base::Widen(name);
  if (!wide.has_value()) return "";
  DWORD n = ::GetEnvironmentVariableW(wide->c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  n = ::GetEnvironmentVariableW(wide->c_str(), buf.data(), n);
  return base::Narrow(std::wstring_view(buf.data(), n));
}

std::string DocumentsDir() {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Documents, KF_FLAG_DEFAULT, nullptr, &path)) && path) {
    out = base::Narrow(path);
  }
  ::CoTaskMemFree(path);
  return out.empty() ? DocumentsUnderHome() : out;
}

}  // namespace ombix::platform

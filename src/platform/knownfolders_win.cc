#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "base/wide.h"
#include "platform/knownfolders.h"

namespace ombix::platform {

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

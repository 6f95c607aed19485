#include "platform/knownfolders.h"

#include <cstdlib>

#include "base/files.h"

namespace ombix::platform {

std::string HomeDir() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return "";
}

std::string DocumentsDir() {
  if (const char* v = std::getenv("XDG_DOCUMENTS_DIR"); v && *v) return v;
  std::string home = HomeDir();
  if (home.empty()) return "";
  return base::JoinPath(home, "Documents");
}

}  // namespace ombix::platform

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

namespace {

// Taken as it is, not trimmed: the value names a folder.
std::string appData(const char* name, const char* underHome) {
  if (const char* v = std::getenv(name); v && *v) return v;
  std::string home = HomeDir();
  if (home.empty()) return "";
  return base::JoinPath(base::JoinPath(home, "AppData"), underHome);
}

}  // namespace

std::string LocalAppDataDir() { return appData("LOCALAPPDATA", "Local"); }
std::string RoamingAppDataDir() { return appData("APPDATA", "Roaming"); }

}  // namespace ombix::platform

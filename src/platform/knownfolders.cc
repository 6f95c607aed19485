/*
 * Derives the user's folders from environment variables, with an empty string standing for an
 * unknown folder throughout. HomeDir feeds the Documents and application data fallbacks, which
 * check for an empty home first so that they never return a path relative to the working
 * directory.
 */
#include "platform/knownfolders.h"

#include "base/files.h"
#include "platform/environment.h"

namespace ombix::platform {

std::string EnvValue(const char* name) { return LookupEnv(name).value_or(""); }

std::string HomeDir() {
  // An empty USERPROFILE counts as unset, so HOME is still tried.
  for (const char* name : {"USERPROFILE", "HOME"}) {
    if (std::string v = EnvValue(name); !v.empty()) return v;
  }
  return "";
}

std::string DocumentsUnderHome() {
  std::string home = HomeDir();
  if (home.empty()) return "";
  return base::JoinPath(home, "Documents");
}

namespace {

// Taken as it is, not trimmed: the value names a folder.
std::string appData(const char* name, const char* underHome) {
  if (std::string v = EnvValue(name); !v.empty()) return v;
  std::string home = HomeDir();
  if (home.empty()) return "";
  return base::JoinPath(base::JoinPath(home, "AppData"), underHome);
}

}  // namespace

std::string LocalAppDataDir() { return appData("LOCALAPPDATA", "Local"); }
std::string RoamingAppDataDir() { return appData("APPDATA", "Roaming"); }

}  // namespace ombix::platform

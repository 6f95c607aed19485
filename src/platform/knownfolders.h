// The user's folders that the desktop names: Documents (the known-folder
// service on the desktop; XDG_DOCUMENTS_DIR here, else "Documents" under the
// home folder), the application data folders and the home folder itself.
#pragma once

#include <string>

namespace ombix::platform {

// The home folder from USERPROFILE, else HOME; empty when unknown.
std::string HomeDir();
std::string DocumentsDir();
// The per-user application data folders: LOCALAPPDATA and APPDATA as they
// are, else "AppData/Local" and "AppData/Roaming" under the home folder;
// empty when neither is known.
std::string LocalAppDataDir();
std::string RoamingAppDataDir();

}  // namespace ombix::platform

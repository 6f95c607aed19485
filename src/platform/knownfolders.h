// The user's folders that the desktop names: Documents (the system's
// known-folder service on Windows, XDG_DOCUMENTS_DIR elsewhere; else
// "Documents" under the home folder), the application data folders and the
// home folder itself. Safe from any thread.
#pragma once

#include <string>

namespace ombix::platform {

// The home folder from USERPROFILE, else HOME; empty when unknown.
std::string HomeDir();
std::string DocumentsDir();
// "Documents" under the home folder; empty when that is unknown.
std::string DocumentsUnderHome();
// The per-user application data folders: LOCALAPPDATA and APPDATA as they
// are, else "AppData/Local" and "AppData/Roaming" under the home folder;
// empty when neither is known.
std::string LocalAppDataDir();
std::string RoamingAppDataDir();

// The system's temporary folder: GetTempPathW's on Windows (without its
// final backslash), else TMPDIR, else "/tmp".
std::string TempDir();

// The environment variable's value as UTF-8 (on Windows read as the
// system's UTF-16, whatever the code page); "" when it is unset.
std::string EnvValue(const char* name);

}  // namespace ombix::platform

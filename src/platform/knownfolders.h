// The user's folders that the desktop names: Documents (the known-folder
// service on the desktop; XDG_DOCUMENTS_DIR here, else "Documents" under the
// home folder) and the home folder itself.
#pragma once

#include <string>

namespace ombix::platform {

// The home folder from USERPROFILE, else HOME; empty when unknown.
std::string HomeDir();
std::string DocumentsDir();

}  // namespace ombix::platform

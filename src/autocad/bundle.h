// The AutoCAD bundle: the folder OmbixArvel.bundle in the user's
// ApplicationPlugins folder, whose PackageContents.xml makes AutoCAD load the
// listener (ombix_arvel.lsp) into every drawing, and the TRUSTEDPATHS entries
// of every AutoCAD and AutoCAD LT profile that spare the user AutoCAD's
// warning. Install, refresh and removal, the tests whether AutoCAD is on the
// computer or runs, and the user's line after a set-up.
//
// Plain functions over the file system, the platform's registry (the current
// user's hive) and its process list; callers serialise writers (the add-on
// pass's lock). The platform seams are for tests, set before any call.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/registry.h"
#include "platform/tasklist.h"

namespace ombix::autocad {

// AppVersion="..." in a PackageContents.xml; its capture is that bundle's version.
inline constexpr const char appVersionPattern[] = "AppVersion=\"([^\"]+)\"";

// The registry keys under HKEY_CURRENT_USER that AutoCAD creates, in order.
extern const std::vector<std::string> productRoots;

// The registry and the process list used here; the machine's unless a test
// put its own.
void SetPlatformForTesting(platform::Registry* registry, platform::ProcessList* processes);

// What Install did.
struct Setup {
  std::string Bundle;                // the bundle folder
  std::vector<std::string> Trusted;  // the keys whose TRUSTEDPATHS hold the Contents folder
  std::string Note;                  // advice for the user; may be empty

  // The user's line after a set-up.
  std::string Message() const;
};

// The text of the refusal of a build that carries no listener.
inline constexpr const char kNoListener[] = "the AutoCAD listener is not in this build of Ombix";

// %APPDATA%\Autodesk\ApplicationPlugins (<home>\AppData\Roaming when APPDATA
// is empty); an error when the home folder is unknown.
base::Result<std::string> PluginsDir();

std::string BundleDir(const std::string& plugins);        // OmbixArvel.bundle
std::string LegacyBundleDir(const std::string& plugins);  // OmbixCAD.bundle
// A bundle counts as present when its PackageContents.xml exists.
bool hasBundle(const std::string& bundle);

base::Result<Setup> Install(const std::string& plugins, const std::string& version);
// Whether it changed anything, and the error that ended it or followed the
// change.
std::pair<bool, std::optional<base::Error>> Refresh(const std::string& plugins, const std::string& version);
base::Status Uninstall(const std::string& plugins);
// The bundle or the legacy bundle is present.
bool Installed(const std::string& plugins);
// The current bundle's version, else the legacy bundle's; "" when none reads.
std::string InstalledVersion(const std::string& plugins);
// Whether the legacy bundle was there and is now deleted (its trust entries
// taken out first).
bool RemoveLegacy(const std::string& plugins);
// acad.exe or acadlt.exe runs.
bool Running();
// AutoCAD or AutoCAD LT is on the computer: a product root has a subkey.
bool Detected();
// The subkeys of a key; none when it cannot be opened.
std::vector<std::string> subkeys(platform::Hive root, const std::string& path);

// The pieces inside, reachable for tests.
base::Status writeFile(const std::string& path, const std::string& data);
std::string packageContents(const std::string& version);
std::vector<std::string> variablesKeys();
struct pathEdit {
  std::string list;
  bool changed = false;
};
using trustEdit = pathEdit (*)(const std::string& list, const std::string& folder);
base::Result<std::vector<std::string>> editTrust(trustEdit edit, const std::string& folder);
base::Result<std::vector<std::string>> trust(const std::string& folder);
base::Result<std::vector<std::string>> untrust(const std::string& folder);
pathEdit addPath(const std::string& list, const std::string& folder);
pathEdit removePath(const std::string& list, const std::string& folder);
bool samePath(const std::string& a, const std::string& b);

}  // namespace ombix::autocad

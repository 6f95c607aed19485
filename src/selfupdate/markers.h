// What one copy of the program tells the copy it starts (environment
// markers), where the running program lies and whether its folder can be
// updated in place, and where releases are downloaded. Pure functions, safe
// from any thread; Writable and Inspect touch the file system.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "env/env.h"

namespace ombix::selfupdate {

// Reads one environment variable (of this process or of any environment).
using Getenv = env::Lookup;

inline constexpr const char* kHandOffNames[] = {"OMBIX_APP_HANDED_OFF", "OMBIX_ARVEL_HANDED_OFF"};
inline constexpr const char* kTrialNames[] = {"OMBIX_APP_UPDATE_TRIAL", "OMBIX_ARVEL_UPDATE_TRIAL",
                                              "OMBIX_CAD_UPDATE_TRIAL"};

// "NAME=1" entries for a copy started after an update, a roll-back or a
// restart of the same program.
const std::vector<std::string>& HandOffEnvs();
// The entries for a new version that a service manager will own.
const std::vector<std::string>& TrialEnvs();

// True when one of the markers is exactly "1".
bool IsTrial(const Getenv& getenv);
bool HandedOff(const Getenv& getenv);
// True when "XPC_SERVICE_NAME", "OMBIX_APP_SERVICE" or "OMBIX_ARVEL_SERVICE"
// is non-empty and one of labels.
bool UnderLaunchd(const Getenv& getenv, const std::vector<std::string>& labels);

// The folder "updates" in the state folder dir.
std::string DownloadsDir(const std::string& dir);

struct Location {
  std::string Exe;  // links resolved; as given when that fails
  std::string Dir;
  bool OK = false;
  std::string Why;
};

// Where exe lies and whether writable says its folder takes new files.
Location Inspect(const std::string& exe, const std::function<bool(const std::string&)>& writable);
// Creates and removes a probe file in dir: true only when both succeed.
bool Writable(const std::string& dir);
// True when the path runs from macOS's temporary copy.
bool Translocated(const std::string& path);

}  // namespace ombix::selfupdate

// The three "reg" command lines the login item uses ("add", "query" and
// "delete" of one value under a key of the current user). RunReg carries
// them out against a Registry with reg's own exit statuses and messages: 0
// on success, 1 and "ERROR: The system was unable to find the specified
// registry key or value." for a value that is not there, 1 and
// "ERROR: Invalid syntax." for anything else it does not take. RunSystemReg
// runs the system's own: reg.exe on Windows, RunReg against the registry of
// this machine elsewhere. Safe from any thread that may use the registry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace ombix::platform {

inline constexpr const char kRegNotFound[] = "ERROR: The system was unable to find the specified registry key or value.";

struct RegAnswer {
  int ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
};

RegAnswer RunReg(Registry& registry, const std::vector<std::string>& args);

// Runs "reg" with args and waits for it; an error only when it could not be
// started. On Windows it is reg.exe of the system folder, started hidden and
// without a console window.
base::Result<RegAnswer> RunSystemReg(const std::vector<std::string>& args);

// Whether what a failed reg printed says that the key or value does not
// exist: Windows' words (on standard error) or Wine's ("reg: Unable to find
// the specified registry key", or "value", on standard output).
bool RegNotFound(std::string_view output);

}  // namespace ombix::platform

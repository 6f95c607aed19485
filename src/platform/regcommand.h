// The three "reg" command lines the login item uses ("add", "query" and
// "delete" of one value under a key of the current user), carried out
// against a Registry with reg's own exit statuses and messages: 0 on
// success, 1 and "ERROR: The system was unable to find the specified
// registry key or value." for a value that is not there, 1 and
// "ERROR: Invalid syntax." for anything else it does not take. Safe from any
// thread that may use the registry.
#pragma once

#include <string>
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

}  // namespace ombix::platform

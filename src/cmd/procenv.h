// This process's environment and identity as the start-up needs them: one
// variable read, one removed (so that children started later do not see it),
// and the process id that log lines carry. Removing a variable is only safe
// while no other thread reads the environment: the start-up does it before
// its tasks start.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ombix::cmd {

// Reads one environment variable; nothing when it is not set.
using Lookup = std::function<std::optional<std::string>(const std::string&)>;

// The lookup of this process's environment.
std::optional<std::string> processLookup(const std::string& name);

void unsetEnv(const std::string& name);

long processID();

}  // namespace ombix::cmd

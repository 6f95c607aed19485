// This process's environment and identity as the start-up needs them: one
// variable read, one removed (so that children started later do not see it),
// and the process id that log lines carry. Removing a variable is only safe
// while no other thread reads the environment: the start-up does it before
// its tasks start.
#pragma once

#include <optional>
#include <string>

#include "env/env.h"

namespace ombix::cmd {

// Reads one environment variable; nothing when it is not set.
using Lookup = env::Lookup;

// The lookup of this process's environment.
inline std::optional<std::string> processLookup(const std::string& name) { return env::ProcessLookup(name); }

void unsetEnv(const std::string& name);

long processID();

}  // namespace ombix::cmd

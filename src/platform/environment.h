// This process's environment and identity: a variable read as UTF-8 (on
// Windows as the system's UTF-16, whatever the code page), set or removed,
// and the process id. Reading is safe from any thread; changing a variable
// only while no other thread reads the environment (the start-up, tests).
#pragma once

#include <optional>
#include <string>

namespace ombix::platform {

// The variable's value; nothing when it is not set (an empty value is set).
std::optional<std::string> LookupEnv(const std::string& name);
// Sets the variable for this process and the children it starts later.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// This process's id as the system numbers it.
long ProcessID();

}  // namespace ombix::platform

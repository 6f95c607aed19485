// This process's environment and identity: a variable read as UTF-8 (on
// Windows as the system's UTF-16, whatever the code page), set or removed,
// the program's arguments as UTF-8, and the process id. Reading is safe from any thread; changing a variable
// only while no other thread reads the environment (the start-up, tests).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ombix::platform {

// The variable's value; nothing when it is not set (an empty value is set).
std::optional<std::string> LookupEnv(const std::string& name);
// Sets the variable for this process and the children it starts later.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// The arguments after the program's name, as UTF-8: on Windows read from
// the system's UTF-16 command line (the C runtime's argv is in the ANSI code
// page, which loses what it cannot spell), elsewhere argv as it is.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// This process's id as the system numbers it.
long ProcessID();

}  // namespace ombix::platform

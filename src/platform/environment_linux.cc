/*
 * Wraps the C library's environment calls, argv and getpid.
 */
#include <unistd.h>

#include <cstdlib>

#include "platform/environment.h"

namespace ombix::platform {

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  // Copied, since a later setenv may overwrite what getenv points to.
  return std::string(v);
}

void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  // argc can be 0, and argv + 1 would then lie beyond the range's end.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

long ProcessID() { return static_cast<long>(::getpid()); }

}  // namespace ombix::platform

#include "cmd/procenv.h"

#include <unistd.h>

#include <cstdlib>

namespace ombix::cmd {

std::optional<std::string> processLookup(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

long processID() { return static_cast<long>(::getpid()); }

}  // namespace ombix::cmd

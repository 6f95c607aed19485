#include "cmd/procenv.h"

#include <unistd.h>

#include <cstdlib>

namespace ombix::cmd {

void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

long processID() { return static_cast<long>(::getpid()); }

}  // namespace ombix::cmd

/*
 * Passes both calls straight to the platform layer, adding no checks.
 */
#include "cmd/procenv.h"

#include "platform/environment.h"

namespace ombix::cmd {

void unsetEnv(const std::string& name) { platform::UnsetEnv(name); }

long processID() { return platform::ProcessID(); }

}  // namespace ombix::cmd

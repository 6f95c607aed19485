/*
 * Chooses the folder of the machine's registry file from the environment, once per process.
 */
#include <cstdlib>

#include "platform/registry.h"

namespace ombix::platform {

Registry& Registry::Default() {
  // Never deleted, so code that runs at exit can still use it.
  static MemoryRegistry* r = [] {
    std::string base;
    if (const char* la = std::getenv("LOCALAPPDATA"); la && *la) {
      base = la;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
      base = std::string(home) + "/AppData/Local";
    } else {
      base = "/tmp";
    }
    return new MemoryRegistry(base + "/Ombix Registry/registry.json");
  }();
  return *r;
}

}  // namespace ombix::platform

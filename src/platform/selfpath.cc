/*
 * Keeps the first ReadProgramPath result, an error included, for later calls.
 */
#include "platform/selfpath.h"

namespace ombix::platform {

base::Result<std::string> ProgramPath() {
  static const base::Result<std::string> once = ReadProgramPath();
  return once;
}

}  // namespace ombix::platform

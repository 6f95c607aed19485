/*
 * Answers reg command lines inside the process, without starting a program.
 */
#include "platform/regcommand.h"

namespace ombix::platform {

base::Result<RegAnswer> RunSystemReg(const std::vector<std::string>& args) {
  return RunReg(Registry::Default(), args);
}

}  // namespace ombix::platform

/*
 * Packs an exit status into an error's typed detail and reads it back without parsing the text.
 */
#include "cmd/exitcode.h"

#include <fmt/format.h>

namespace ombix::cmd {

base::Error ExitCode(int code) {
  return base::Error::Typed(fmt::format("exit status {}", code), exitCode{code});
}

std::optional<int> ExitCodeOf(const base::Error& err) {
  if (const exitCode* c = base::As<exitCode>(err)) return c->Code;
  return std::nullopt;
}

}  // namespace ombix::cmd

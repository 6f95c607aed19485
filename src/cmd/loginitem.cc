/*
 * Finds the program file for the login item and switches the item on or off through
 * autostart::Manager.
 */
#include "cmd/loginitem.h"

#include <filesystem>
#include <system_error>

#include "autostart/autostart.h"
#include "base/files.h"
#include "platform/knownfolders.h"
#include "platform/selfpath.h"

namespace ombix::cmd {

std::string tempFolder() { return platform::TempDir(); }

base::Result<std::string> loginTarget() {
  std::string exe = TRY(platform::ProgramPath());
  // With an error code canonical does not throw; on failure the unresolved path is used.
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(base::FsPath(exe), ec);
  if (!ec) exe = base::PathText(real);
  return autostart::Target("windows", exe, tempFolder());
}

base::Status autostartCommand(std::span<const std::string> args) {
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return base::Error(kAutostartUsage);
  autostart::Manager m = autostart::Default();
  // Needs no target, so the item can be removed even when loginTarget would fail.
  if (args[0] == "off") return m.Off();
  std::string target = TRY(loginTarget());
  return m.On(target);
}

}  // namespace ombix::cmd

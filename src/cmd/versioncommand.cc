/*
 * Builds version texts from kVersion and the store lookups in componentVersions, the one function
 * here that opens the component store. The folder from versionStateDir suits versionCommand when
 * both get the same args; an empty string means no folder, which costs only the component
 * versions.
 */
#include "cmd/versioncommand.h"

#include <ostream>

#include "cmd/exitcode.h"
#include "components/store.h"
#include "ombix/version.h"
#include "store/folders.h"

namespace ombix::cmd {
namespace {

bool allOnly(std::span<const std::string> args) { return args.size() == 1 && args[0] == "--all"; }

}  // namespace

base::Status versionCommand(std::span<const std::string> args, const std::string& stateDir, std::ostream& out,
                            std::ostream& err) {
  // Checked before anything is written, so a usage error leaves out untouched; "--all --all" fails
  // too, having two arguments.
  if (!args.empty() && !allOnly(args)) {
    err << "usage: ombix-app version [--all]\n" << std::flush;
    return ExitCode(2);
  }
  out << kVersion << "\n";
  // Non-empty args can only be "--all" by now.
  if (!args.empty() && !stateDir.empty()) {
    auto [kx, setup] = componentVersions(stateDir);
    if (!kx.empty()) out << "kx " << kx << "\n";
    if (!setup.empty()) out << "ombix-setup " << setup << "\n";
  }
  out << std::flush;
  return base::Ok();
}

std::string versionStateDir(std::span<const std::string> args) {
  // Returns before any path lookup, so a plain "version" never depends on the state folders.
  if (!allOnly(args)) return "";
  auto paths = store::Paths();
  if (!paths) return "";
  std::string dir = store::Resolve(paths->Current, paths->Legacy);
  return store::FolderExists(dir) ? dir : "";
}

std::pair<std::string, std::string> componentVersions(const std::string& stateDir) {
  if (stateDir.empty()) return {};
  components::Store s = components::In(stateDir);
  return {s.Current("kx"), s.Current("ombix-setup")};
}

std::string versionLine(const std::string& stateDir) {
  std::string kx = componentVersions(stateDir).first;
  // The parentheses are needed because + binds tighter than ?:.
  return std::string("Ombix ") + kVersion + (kx.empty() ? " · kx not installed" : " · kx " + kx);
}

std::tuple<std::string, std::string, std::string> appVersions(const std::string& stateDir) {
  auto [kx, setup] = componentVersions(stateDir);
  return {kVersion, kx, setup};
}

}  // namespace ombix::cmd

/*
 * Turns the program's arguments into one command call and that call's result into an exit code.
 * Leading site options are stripped first and kept in a value shared by the whole process, then
 * the first word left picks the command and the remaining words go to it. A command therefore
 * finds the site already set when it starts, and reads it through originFlag instead of its
 * arguments.
 */
#include "cmd/cli.h"

#include <iostream>
#include <mutex>

#include "base/text.h"
#include "cmd/addonpass.h"
#include "cmd/autocadsetup.h"
#include "cmd/exitcode.h"
#include "cmd/helper.h"
#include "cmd/kxcommand.h"
#include "cmd/loginitem.h"
#include "cmd/mcpcommand.h"
#include "cmd/pair.h"
#include "cmd/signcommands.h"
#include "cmd/status.h"
#include "cmd/updatecommand.h"
#include "cmd/versioncommand.h"

namespace ombix::cmd {
namespace {

// Guards originValue. The reader returns a copy made under the lock, so no reference to the shared
// string leaves this code.
std::mutex originMu;
std::string originValue;

void setOriginFlag(std::string v) {
  std::lock_guard<std::mutex> l(originMu);
  originValue = std::move(v);
}

}  // namespace

std::string originFlag() {
  std::lock_guard<std::mutex> l(originMu);
  return originValue;
}

std::vector<std::string> takeOrigin(std::span<const std::string> args) {
  static constexpr std::string_view kOption = "--origin";
  std::size_t i = 0;
  while (i < args.size()) {
    // The value must follow as a word of its own; without one the loop stops here and the option
    // stays among the words.
    if (args[i] == kOption && i + 1 < args.size()) {
      setOriginFlag(args[i + 1]);
      i += 2;
    } else if (std::string_view(args[i]).starts_with("--origin=")) {
      // Skips the option and its "=": "--origin" has 8 characters, so the value starts at index 9,
      // and "--origin=" alone sets an empty site.
      setOriginFlag(args[i].substr(kOption.size() + 1));
      i += 1;
    } else {
      break;
    }
  }
  return {args.begin() + static_cast<std::ptrdiff_t>(i), args.end()};
}

base::Error unknownCommand(const std::string& word) {
  return base::Error("unknown command " + base::Quote(word));
}

base::Status run(std::span<const std::string> args) {
  std::vector<std::string> words = takeOrigin(args);
  std::string command = "run";
  std::vector<std::string> rest;
  if (!words.empty()) {
    command = words.front();
    // Site options are also taken directly after the command word, so "status --origin a" sets the
    // site as well and wins over one given before the command.
    rest = takeOrigin(std::span<const std::string>(words).subspan(1));
  }
  if (command == "run") return runHelper();
  if (command == "mcp") return runMCP();
  if (command == "kx") return kxMain(rest, std::cout);
  if (command == "pair") return pairCommand(rest, std::cout);
  if (command == "status") return status(std::cout);
  if (command == "addons") return addonsCommand(std::cout);
  if (command == "autocad") {
    return autocadCommand(rest, [](const std::string& line) { std::cout << line << "\n" << std::flush; });
  }
  if (command == "autostart") return autostartCommand(rest);
  if (command == "signin") return signinCommand(rest, std::cout);
  if (command == "signout" || command == "unpair") return signoutCommand(std::cout);
  if (command == "origin") return originCommand(std::cout);
  if (command == "update") return updateCommand(rest);
  if (command == "version" || command == "--version" || command == "-v") {
    return versionCommand(rest, versionStateDir(rest), std::cout, std::cerr);
  }
  // A lone "--origin" also ends here, since takeOrigin leaves it as the first word.
  return unknownCommand(command);
}

int exitStatus(const base::Status& result, std::ostream& err) {
  if (result) return 0;
  // Looked up before anything is written, so a command that chose its own exit code ends without
  // an error line.
  if (std::optional<int> code = ExitCodeOf(result.error())) return *code;
  err << "ombix-app: " << result.error().Text() << "\n" << std::flush;
  return 1;
}

}  // namespace ombix::cmd

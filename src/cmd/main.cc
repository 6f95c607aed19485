// The program's entry: ombix-app.exe and its command-line twin
// ombix-app-cli.exe are this one program under two names.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/cli.h"
#include "cmd/helper.h"
#include "cmd/updatelog.h"
#include "platform/environment.h"
#include "platform/memory.h"
#include "platform/selfpath.h"
#include "prefs/prefs.h"

int main(int argc, char** argv) {
  // Long lines and bursts of connections must not leave their memory behind.
  ombix::platform::TuneAllocator();
  // The program's own path is read before an update can swap its file: the
  // system's link then names the replaced file, not the program's place.
  (void)ombix::platform::ProgramPath();
  std::vector<std::string> args = ombix::platform::ProgramArguments(argc, argv);
  ombix::prefs::OnDamaged(ombix::cmd::reportDamagedPrefs);
  int code = ombix::cmd::exitStatus(ombix::cmd::run(args), std::cerr);
  if (ombix::cmd::abandonedTasks()) {
    // A task of the helper did not end in time; it must not hold up the
    // exit, nor run on while the program's globals are torn down.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

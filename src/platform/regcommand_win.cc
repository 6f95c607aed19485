#include <windows.h>

#include "base/wide.h"
#include "platform/process.h"
#include "platform/regcommand.h"

namespace ombix::platform {

base::Result<RegAnswer> RunSystemReg(const std::vector<std::string>& args) {
  // The system's own tool by its full path: a bare name would be looked for
  // in the program's folder and the working folder first.
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return base::LastError("reg: the system folder");
  Command cmd;
  cmd.Program = base::Narrow(std::wstring_view(dir, n)) + "\\reg.exe";
  cmd.Args = args;
  cmd.Env = Environ();
  cmd.Hidden = true;  // a hidden window and no console window, as for every short system tool
  Outcome out = TRY(Processes::Default().Run(base::Context::Background(), cmd));
  return RegAnswer{out.ExitCode, std::move(out.Stdout), std::move(out.Stderr)};
}

}  // namespace ombix::platform

#include <windows.h>

#include <vector>

#include "base/wide.h"
#include "platform/selfpath.h"

namespace ombix::platform {

base::Result<std::string> ReadProgramPath() {
  // The path may be longer than MAX_PATH; grow until it fits with room.
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::LastError("reading the program's path");
    if (n < buf.size()) return base::Narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= (1u << 15)) return base::Error("reading the program's path: the path is too long");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace ombix::platform

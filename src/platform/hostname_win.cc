/*
 * Asks Windows for the DNS host name and narrows it.
 */
#include <windows.h>

#include "base/wide.h"
#include "platform/hostname.h"

namespace ombix::platform {

std::string HostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  // On success n excludes the closing NUL, so the result carries none.
  return base::Narrow(std::wstring_view(buf, n));
}

}  // namespace ombix::platform

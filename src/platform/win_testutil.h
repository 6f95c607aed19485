// For the Windows tests of the platform layer: this test program's own path
// and a whole file read back. Windows only.
#pragma once

#if defined(_WIN32)

#include <windows.h>

#include <string>

namespace ombix::platform {

inline std::wstring TestProgramPath() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::wstring(buf, n);
}

// The file's bytes; empty when it cannot be read.
inline std::string ReadWholeFile(const std::wstring& path) {
  std::string text;
  HANDLE f = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  if (f == INVALID_HANDLE_VALUE) return text;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  ::CloseHandle(f);
  return text;
}

}  // namespace ombix::platform

#endif

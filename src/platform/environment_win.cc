#include <windows.h>
#include <shellapi.h>

#include "base/wide.h"
#include "platform/environment.h"

namespace ombix::platform {

// The system's environment block is the one that children inherit and that
// every reading here sees; the C runtime's copy of it is left alone, as
// nothing of the program reads that.
std::optional<std::string> LookupEnv(const std::string& name) {
  auto wide = base::Widen(name);
  if (!wide.has_value()) return std::nullopt;
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(wide->c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The value may change between the two calls: ask again until it fits.
  for (;;) {
    std::wstring buf(n, L'\0');
    DWORD got = ::GetEnvironmentVariableW(wide->c_str(), buf.data(), n);
    if (got == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (got < n) return base::Narrow(std::wstring_view(buf.data(), got));
    n = got;
  }
}

void SetEnv(const std::string& name, const std::string& value) {
  auto wname = base::Widen(name);
  auto wvalue = base::Widen(value);
  if (wname.has_value() && wvalue.has_value()) ::SetEnvironmentVariableW(wname->c_str(), wvalue->c_str());
}

void UnsetEnv(const std::string& name) {
  if (auto wname = base::Widen(name); wname.has_value()) ::SetEnvironmentVariableW(wname->c_str(), nullptr);
}

// The system splits its command line as the C runtime does; argv is used
// only when it cannot.
std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide) return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(base::Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

long ProcessID() { return static_cast<long>(::GetCurrentProcessId()); }

}  // namespace ombix::platform

// The helpers of the tests on Windows: an outside address of the machine, and
// the copies of the test program that InProcesses runs. Peers, displays and
// dialogs have no Windows side: the tests that need them run on Linux.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "base/wide.h"
#include "support.h"

namespace ombix::testing {

std::string OutsideIPv4Address() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf(size);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
  if (GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr, list, &size) !=
      NO_ERROR) {
    return "";
  }
  for (auto* a = list; a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
      if (in->sin_family != AF_INET || (ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return text;
    }
  }
  return "";
}

namespace {

// A copy learns its body, index and arguments from the environment; the
// arguments are joined by the unit separator, which no path holds.
constexpr wchar_t kBodyVar[] = L"OMBIX_TEST_PROCESS_BODY";
constexpr wchar_t kIndexVar[] = L"OMBIX_TEST_PROCESS_INDEX";
constexpr wchar_t kArgsVar[] = L"OMBIX_TEST_PROCESS_ARGS";
constexpr char kArgSep = '\x1f';

std::string envText(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  n = ::GetEnvironmentVariableW(name, buf.data(), n);
  return base::Narrow(std::wstring_view(buf.data(), n));
}

// Runs before the first test, once every body is registered (the test files'
// static initialisation is over): a copy runs its body and ends without
// running any test. The markers go first, so that what the body starts is
// not taken for a copy.
class ProcessBodyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string name = envText(kBodyVar);
    if (name.empty()) return;
    int index = std::atoi(envText(kIndexVar).c_str());
    std::string joined = envText(kArgsVar);
    for (const wchar_t* var : {kBodyVar, kIndexVar, kArgsVar}) ::SetEnvironmentVariableW(var, nullptr);
    std::vector<std::string> args;
    for (std::size_t at = 0; !joined.empty() && at <= joined.size();) {
      std::size_t end = joined.find(kArgSep, at);
      if (end == std::string::npos) end = joined.size();
      args.push_back(joined.substr(at, end - at));
      at = end + 1;
    }
    const ProcessBody* body = detail::FindProcessBody(name);
    UINT code = body ? ((*body)(index, args) ? 0 : 1) : 99;
    std::fflush(nullptr);
    ::ExitProcess(code);
  }
};

const bool installed = [] {
  ::testing::AddGlobalTestEnvironment(new ProcessBodyEnvironment);
  return true;
}();

// Starts this test program as copy index of body; nullptr when it cannot
// start. Its standard output (the test framework's lines) goes nowhere, its
// standard error stays the test's.
HANDLE startCopy(const std::wstring& self, const std::wstring& body, int index, const std::wstring& args) {
  ::SetEnvironmentVariableW(kBodyVar, body.c_str());
  ::SetEnvironmentVariableW(kIndexVar, std::to_wstring(index).c_str());
  ::SetEnvironmentVariableW(kArgsVar, args.empty() ? nullptr : args.c_str());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
  HANDLE err = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_ERROR_HANDLE), ::GetCurrentProcess(), &err, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null;
  si.hStdOutput = null;
  si.hStdError = err ? err : null;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + self + L"\"";
  BOOL ok = ::CreateProcessW(self.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  for (const wchar_t* var : {kBodyVar, kIndexVar, kArgsVar}) ::SetEnvironmentVariableW(var, nullptr);
  if (null != INVALID_HANDLE_VALUE) ::CloseHandle(null);
  if (err) ::CloseHandle(err);
  if (!ok) return nullptr;
  ::CloseHandle(pi.hThread);
  return pi.hProcess;
}

}  // namespace

std::vector<int> InProcesses(int count, const std::string& name, const std::vector<std::string>& args,
                             const std::function<void()>& watch) {
  (void)installed;
  std::vector<int> statuses(static_cast<std::size_t>(count), -1);
  if (!detail::FindProcessBody(name)) return statuses;
  std::wstring self(MAX_PATH, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, self.data(), MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return statuses;
  self.resize(n);
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? std::string(1, kArgSep) : "") + args[i];
  auto wname = base::Widen(name);
  auto wargs = base::Widen(joined);
  if (!wname || !wargs) return statuses;
  std::vector<HANDLE> children;
  for (int i = 0; i < count; ++i) children.push_back(startCopy(self, *wname, i, *wargs));
  for (bool running = true; running;) {
    if (watch) {
      watch();
    } else {
      ::Sleep(1);
    }
    running = false;
    for (HANDLE h : children) {
      if (h && ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT) running = true;
    }
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (!children[i]) continue;
    DWORD code = 0;
    if (::GetExitCodeProcess(children[i], &code)) statuses[i] = static_cast<int>(code);
    ::CloseHandle(children[i]);
  }
  return statuses;
}

}  // namespace ombix::testing

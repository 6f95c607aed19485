/*
 * Lets a test start its own program again as a child that plays a registered role instead of
 * running tests. Child::Start passes the role and its arguments in environment variables; in the
 * child, RoleEnvironment reads them before the first test, runs the role and exits. The role's
 * lines come back through a pipe to ReadLine, and Release closes the child's input, which ends its
 * WaitForParent.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

#include "base/wide.h"
#include "platform/wintest.h"

namespace ombix::platform::testing {
namespace {

constexpr wchar_t kRoleVar[] = L"OMBIX_TEST_CHILD_ROLE";
constexpr wchar_t kArgsVar[] = L"OMBIX_TEST_CHILD_ARGS";
constexpr char kArgSep = '\x1f';
// What the role says begins with this, apart from what the test framework
// prints before the role starts.
constexpr std::string_view kMark = "@child ";

// A function-local map exists from its first use, so roles can register from static initialisers
// in whatever order those run.
std::map<std::string, ChildRole>& roles() {
  static std::map<std::string, ChildRole> r;
  return r;
}

std::wstring getEnv(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
  return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

// Runs before the first test, once every role is registered: a child plays
// its role and ends without running any test.
class RoleEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string role = base::Narrow(getEnv(kRoleVar));
    if (role.empty()) return;
    std::vector<std::string> args;
    std::string all = base::Narrow(getEnv(kArgsVar));
    // An empty value gives no arguments. Otherwise i may reach the size itself, so that a trailing
    // separator still yields its empty last argument.
    for (std::size_t i = 0; !all.empty() && i <= all.size();) {
      std::size_t j = all.find(kArgSep, i);
      if (j == std::string::npos) j = all.size();
      args.push_back(all.substr(i, j - i));
      i = j + 1;
    }
    auto it = roles().find(role);
    // A role that was not registered ends the child with this code, which Wait then returns.
    int code = 99;
    if (it != roles().end()) {
      code = it->second(args, [](std::string line) {
        line = std::string(kMark) + line + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Output into a pipe is buffered, so without the flush the parent's ReadLine could keep
        // waiting for a line already said.
        std::fflush(stdout);
      });
    }
    std::fflush(stdout);
    ::ExitProcess(static_cast<UINT>(code));
  }
};

const bool installed = [] {
  ::testing::AddGlobalTestEnvironment(new RoleEnvironment);
  return true;
}();

}  // namespace

bool RegisterChildRole(const std::string& name, ChildRole role) {
  (void)installed;
  roles()[name] = std::move(role);
  return true;
}

// Wine's ntdll exports this function; that of Windows does not.
bool UnderWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

void WaitForParent() {
  char c;
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0) {
  }
}

// The child inherits a copy of this process's environment, so the two variables are set for
// CreateProcessW and cleared after it. Calls must not overlap, or one child could get another's
// role.
base::Result<Child> Child::Start(const std::string& role, const std::vector<std::string>& args) {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return base::LastError("the test program's path");
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? std::string(1, kArgSep) : "") + args[i];
  std::wstring wrole = TRY(base::Widen(role));
  std::wstring wargs = TRY(base::Widen(joined));
  ::SetEnvironmentVariableW(kRoleVar, wrole.c_str());
  ::SetEnvironmentVariableW(kArgsVar, wargs.empty() ? nullptr : wargs.c_str());

  // Both pipes start inheritable and the parent's ends are then taken out: a child holding the
  // write end of its own input would never see Release end it.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead, outWrite, inRead, inWrite;
  if (!::CreatePipe(&outRead, &outWrite, &inherit, 0)) return base::LastError("pipe");
  if (!::CreatePipe(&inRead, &inWrite, &inherit, 0)) return base::LastError("pipe");
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + std::wstring(self) + L"\"";
  BOOL ok = ::CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // Read before the cleanup calls can change it. The parent must also drop outWrite, or ReadLine
  // would never reach the end of the output.
  DWORD code = ::GetLastError();
  ::SetEnvironmentVariableW(kRoleVar, nullptr);
  ::SetEnvironmentVariableW(kArgsVar, nullptr);
  ::CloseHandle(outWrite);
  ::CloseHandle(inRead);
  if (!ok) {
    ::CloseHandle(outRead);
    ::CloseHandle(inWrite);
    return base::Error("start the child: " + base::SystemErrorText(code));
  }
  ::CloseHandle(pi.hThread);
  Child c;
  c.process_ = pi.hProcess;
  c.out_ = outRead;
  c.in_ = inWrite;
  return c;
}

Child::Child(Child&& o) noexcept
    : process_(o.process_), out_(o.out_), in_(o.in_), buffered_(std::move(o.buffered_)) {
  o.process_ = o.out_ = o.in_ = nullptr;
}

Child::~Child() {
  if (process_) Kill();
  if (out_) ::CloseHandle(out_);
  if (in_) ::CloseHandle(in_);
  if (process_) ::CloseHandle(process_);
}

// Lines without kMark are dropped, which keeps the framework's own output out: "@child ready"
// gives "ready". An unfinished line at the end is dropped too.
std::string Child::ReadLine() {
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      // Text mode on Windows writes a line break as CR LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.compare(0, kMark.size(), kMark) == 0) return line.substr(kMark.size());
      continue;
    }
    char buf[256];
    DWORD n = 0;
    if (!::ReadFile(out_, buf, sizeof buf, &n, nullptr) || n == 0) {
      buffered_.clear();
      return "";
    }
    buffered_.append(buf, n);
  }
}

void Child::Release() {
  if (in_) {
    ::CloseHandle(in_);
    in_ = nullptr;
  }
}

void Child::Kill() {
  ::TerminateProcess(process_, 137);
  ::WaitForSingleObject(process_, INFINITE);
}

// Blocks without limit: a role sitting in WaitForParent needs Release or Kill first.
DWORD Child::Wait() {
  ::WaitForSingleObject(process_, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process_, &code);
  return code;
}

}  // namespace ombix::platform::testing

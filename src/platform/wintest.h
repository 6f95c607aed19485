// For the Windows tests: whether they run under Wine, and for what several
// processes share, the test program started again as a child that plays a
// named role (hold a mutex, lock a file ...), reports on its standard output
// line by line and stays until it is told to go or killed. Windows only;
// test code alone.
#pragma once

#if defined(_WIN32)

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace ombix::platform::testing {

// A role's body: its arguments and a function that writes one line to the
// parent. Its return value is the child's exit code.
using ChildRole = std::function<int(const std::vector<std::string>& args, const std::function<void(std::string)>& say)>;

// Registers a role under name (at static initialisation); the child runs it
// in place of the tests.
bool RegisterChildRole(const std::string& name, ChildRole role);

class Child {
 public:
  // Starts this program as a child playing role with args.
  static base::Result<Child> Start(const std::string& role, const std::vector<std::string>& args = {});
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();
  // The next line the child said (without its line break); "" at its end.
  std::string ReadLine();
  // Lets the child go: its standard input ends, and a role waiting on it
  // (WaitForParent) returns.
  void Release();
  // Ends the child at once, as a crash would, and waits for it.
  void Kill();
  // Waits for the child to end; its exit code.
  DWORD Wait();

 private:
  Child() = default;
  HANDLE process_ = nullptr, out_ = nullptr, in_ = nullptr;
  std::string buffered_;
};

// Inside a role: blocks until the parent calls Release (or ends).
void WaitForParent();

// True under Wine, which shows less than Windows of some facilities.
bool UnderWine();

}  // namespace ombix::platform::testing

#endif

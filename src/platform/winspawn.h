// What the Windows side of processes, successors and the desktop share:
// handles that close themselves, the command line built from an argument
// list by the rules the C runtime reads it back with, the program looked up
// in PATH, the UTF-16 environment block, and CreateProcessW with only the
// given standard handles inherited. Windows only; inside src/platform only.
// Pure functions and one-owner handles; safe from any thread.
#pragma once

#if defined(_WIN32)

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombix::platform::win {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (h_) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

// One argument as the C runtime's parser (CommandLineToArgvW) reads it back:
// quoted when empty or when it holds a blank, a tab, a line break or a
// double quote, with backslashes doubled only where they stand before a
// quote.
std::wstring QuoteArg(std::wstring_view arg);
// The whole command line: the program (quoted when it holds a blank; a
// Windows path cannot hold a quote) and each argument quoted as above.
std::wstring CommandLine(std::wstring_view program, const std::vector<std::wstring>& args);

// The program to start: a path as it is, a bare name looked up in this
// process's PATH (".exe" added when it has no extension), never in the
// current folder.
base::Result<std::wstring> FindProgram(const std::string& program);

// "NAME=value" entries as a CREATE_UNICODE_ENVIRONMENT block.
base::Result<std::wstring> EnvironmentBlock(const std::vector<std::string>& env);

struct SpawnPlan {
  std::string Program;
  std::vector<std::string> Args;
  // The child's whole environment; nullptr inherits this process's.
  const std::vector<std::string>* Env = nullptr;
  std::string Dir;
  // The child's standard handles, each inheritable; when all three are
  // null the child gets none and inherits no handle at all.
  HANDLE In = nullptr, Out = nullptr, Err = nullptr;
  DWORD Flags = 0;  // creation flags beside CREATE_UNICODE_ENVIRONMENT
  bool HideWindow = false;
};

struct Spawned {
  Handle Process;
  Handle Thread;
  DWORD Pid = 0;
};

// CreateProcessW with an argument list. Only the three standard handles are
// inherited (an attribute list names them), so that no other handle of this
// process reaches the child.
base::Result<Spawned> Spawn(const SpawnPlan& plan);

// An inheritable handle on the null device, for reading or writing.
base::Result<Handle> NullDevice(bool write);

}  // namespace ombix::platform::win

#endif

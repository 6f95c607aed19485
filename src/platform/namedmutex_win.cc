#include <windows.h>

#include "base/wide.h"
#include "platform/namedmutex.h"

namespace ombix::platform {
namespace {

class SystemHolder : public HeldMutex {
 public:
  explicit SystemHolder(HANDLE h) : h_(h) {}
  ~SystemHolder() override { ::CloseHandle(h_); }

 private:
  HANDLE h_;
};

// The handle is not inherited by child processes (default security, no
// inheritable attributes), so a child started while the name is held never
// keeps it held after this process let it go.
class SystemMutexes : public NamedMutexes {
 public:
  base::Result<std::unique_ptr<HeldMutex>> Create(std::string_view name) override {
    TRY(MutexBareName(name));
    std::wstring wide = TRY(base::Widen(name));
    HANDLE h = ::CreateMutexW(nullptr, FALSE, wide.c_str());
    DWORD code = ::GetLastError();
    if (!h) return base::Error("create mutex " + std::string(name) + ": " + base::SystemErrorText(code));
    if (code == ERROR_ALREADY_EXISTS) {
      ::CloseHandle(h);
      return ErrMutexExists;
    }
    return std::unique_ptr<HeldMutex>(std::make_unique<SystemHolder>(h));
  }
};

}  // namespace

NamedMutexes& NamedMutexes::Default() {
  static SystemMutexes m;
  return m;
}

}  // namespace ombix::platform

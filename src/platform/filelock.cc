#include "platform/filelock.h"

#include <thread>

namespace ombix::platform {

const base::Error ErrLockHeld = base::Error::Sentinel("the lock is held by another holder");

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Unlock();
    fd_ = o.fd_;
    o.fd_ = kNone;
  }
  return *this;
}

base::Result<FileLock> FileLock::Lock(const base::ContextPtr& ctx, const std::string& path, LockMode mode) {
  // Poll with a short back-off: a blocking F_OFD_SETLKW cannot be woken by a
  // cancelled context without a signal.
  auto wait = std::chrono::milliseconds(1);
  for (;;) {
    auto r = TryLock(path, mode);
    if (r.has_value() || !base::Is(r.error(), ErrLockHeld)) return r;
    if (ctx && ctx->WaitFor(wait)) return *ctx->Err();
    if (!ctx) std::this_thread::sleep_for(wait);
    if (wait < std::chrono::milliseconds(50)) wait *= 2;
  }
}

}  // namespace ombix::platform

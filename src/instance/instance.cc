/*
 * Turns a named mutex into a movable lock whose stored release function runs at most once: on
 * Release, on destruction or when another lock is assigned over it.
 */
#include "instance/instance.h"

#include <memory>

namespace ombix::instance {

const base::Error ErrAlreadyRunning = base::Error::Sentinel("another copy of Ombix is running");

std::string MutexName() { return std::string("Local\\") + kIdentifier; }

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    Release();
    release_ = std::exchange(other.release_, nullptr);
  }
  return *this;
}

void Lock::Release() {
  // Emptied before the call, so a repeated or nested Release finds nothing to run.
  auto release = std::exchange(release_, nullptr);
  if (release) release();
}

base::Result<Lock> Acquire(std::string_view path) { return Acquire(path, platform::NamedMutexes::Default()); }

base::Result<Lock> Acquire(std::string_view /*path*/, platform::NamedMutexes& mutexes) {
  auto held = mutexes.Create(MutexName());
  if (!held.has_value()) {
    if (base::Is(held.error(), platform::ErrMutexExists)) return ErrAlreadyRunning;
    return held.error();
  }
  // std::function needs a callable that can be copied, so the mutex moves from its unique owner
  // into a shared_ptr.
  std::shared_ptr<platform::HeldMutex> mutex(std::move(*held));
  return Lock([mutex]() mutable { mutex.reset(); });
}

}  // namespace ombix::instance

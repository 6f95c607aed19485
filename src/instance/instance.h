// The single-copy lock: a named mutex in the user session's namespace, so
// that one helper runs per session. It is held while the Lock lives (until
// Release or destruction) and dropped by the system when the process ends,
// a crash included. Taken and released by the start-up's thread and by the
// move to the current program name, never by two threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/namedmutex.h"

namespace ombix::instance {

// The program's identifier in reverse-domain form: the one every copy and
// release that must exclude one another uses, and the first of the two older
// login-item labels (that of the releases that kept their state in
// "Ombix Arvel").
inline constexpr const char kIdentifier[] = "com.ombix.arvel";

extern const base::Error ErrAlreadyRunning;  // "another copy of Ombix is running"

// "Local\" and the identifier.
std::string MutexName();

class Lock {
 public:
  Lock() = default;  // holds nothing
  explicit Lock(std::function<void()> release) : release_(std::move(release)) {}
  Lock(Lock&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { Release(); }

  // Calls the release function once and forgets it; later calls do nothing.
  void Release();
  bool Held() const { return static_cast<bool>(release_); }

 private:
  std::function<void()> release_;
};

// Takes the lock; ErrAlreadyRunning when another copy (in this process or
// another of this session) holds it; other failures as they are. path is
// accepted and not used: the name of the mutex decides.
base::Result<Lock> Acquire(std::string_view path);
base::Result<Lock> Acquire(std::string_view path, platform::NamedMutexes& mutexes);

}  // namespace ombix::instance

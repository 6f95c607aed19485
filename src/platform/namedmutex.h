// Named mutexes in the current user session's namespace: whoever creates a
// name first holds it until the holder is destroyed or its process ends (a
// crash included); a second creation of the same name, in this process or
// another, fails with ErrMutexExists. Names take the namespace prefix
// "Local\". On Windows a name is held by the mere existence of the system's
// named mutex (CreateMutexW), with no ownership or wait; the Linux form is an
// exclusive flock on a lock file ("<name>.lock", 0600, opened close-on-exec
// so that no child process inherits it) in XDG_RUNTIME_DIR, else in an
// owner-only folder "/tmp/ombix-<uid>". Default() looks the folder up at each
// call; FlockMutexes takes a folder of its own and MemoryMutexes keeps names
// in memory, for tests. Safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombix::platform {

extern const base::Error ErrMutexExists;

class HeldMutex {
 public:
  virtual ~HeldMutex() = default;  // gives the name up
};

class NamedMutexes {
 public:
  virtual ~NamedMutexes() = default;
  virtual base::Result<std::unique_ptr<HeldMutex>> Create(std::string_view name) = 0;

  static NamedMutexes& Default();
};

// The part of name after "Local\"; an error for a name outside that
// namespace, an empty one, "." or "..", or one with a slash, a backslash or
// a NUL.
base::Result<std::string> MutexBareName(std::string_view name);

#if !defined(_WIN32)
class FlockMutexes : public NamedMutexes {
 public:
  explicit FlockMutexes(std::string dir) : dir_(std::move(dir)) {}
  base::Result<std::unique_ptr<HeldMutex>> Create(std::string_view name) override;
  // The lock file of name.
  base::Result<std::string> PathOf(std::string_view name) const;

 private:
  std::string dir_;
};
#endif

class MemoryMutexes : public NamedMutexes {
 public:
  base::Result<std::unique_ptr<HeldMutex>> Create(std::string_view name) override;
  bool Held(std::string_view name);

 private:
  class Holder;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::set<std::string, std::less<>>> held_ = std::make_shared<std::set<std::string, std::less<>>>();
};

}  // namespace ombix::platform

// A security descriptor for what only the current user may open: its
// access list grants that user alone full access and takes nothing from the
// parent folder; a folder's entry is inherited by what is made inside it.
// Windows only; what base and platform create owner-only is made with it.
// Safe from any thread.
#pragma once

#if defined(_WIN32)

#include <windows.h>

namespace ombix::base {

class OwnerOnly {
 public:
  explicit OwnerOnly(bool folder);
  ~OwnerOnly();
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  // Nothing when the descriptor could not be made: the caller refuses to
  // create the file rather than make it readable by others.
  SECURITY_ATTRIBUTES* get() { return sd_ ? &attrs_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attrs_{};
};

}  // namespace ombix::base

#endif

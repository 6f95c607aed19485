// The updater's component pass: after each automatic check the programs
// that the signed manifest lists under "components" ("kx", "ombix-setup")
// are installed into the component store when newer, the coding set-up that
// depends on them runs, and failures become one tray line that names them
// and says when the next try is. The pass runs on the update loop's task, or
// on the Coding tools page's request task; the store's own locks keep two
// passes (also of two processes) from installing the same component at once.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace ombix::cmd {

// The detail of a pass in which some installs failed: each failed
// component as "<name> <version>", in the order they failed, and their
// errors in the same order. Found in an error with base::As.
struct componentsFailed {
  std::vector<std::string> what;
  std::vector<base::Error> errs;

  // The pass's error: "%d component(s) did not install" carrying this.
  base::Error Err() const;
  // True when one of errs is, or wraps, target.
  bool Is(const base::Error& target) const;
  // The first of errs that carries a T.
  template <typename T>
  const T* As() const {
    for (const base::Error& e : errs) {
      if (const T* t = e.As<T>()) return t;
    }
    return nullptr;
  }
};

// The tray line for the failed names: "Could not install a 1, b 2", the
// Persian twin and U+200F, then when the next try is.
std::string componentLine(const std::vector<std::string>& what, base::Duration delay, bool retry);

}  // namespace ombix::cmd

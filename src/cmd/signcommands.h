// The commands of this computer's sign-in: "signin" (browser or device
// code), "signout" (and "unpair", the same), and "origin" (which site this
// install belongs to, and why). They run on the main thread.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "base/result.h"

namespace ombix::cmd {

base::Status signinCommand(std::span<const std::string> args, std::ostream& out);
base::Status signoutCommand(std::ostream& out);
base::Status originCommand(std::ostream& out);

}  // namespace ombix::cmd

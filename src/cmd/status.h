// The "status" command and the account line it prints first: who is signed
// in on which site, then the apps connected to the running helper. Runs on
// the command's thread.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombix::cmd {

// "Signed in as <e-mail> on <host>." from the preferences of folder, or "Not
// signed in on this computer." when the e-mail or the site is not saved (a
// read error counts as nothing saved).
std::string accountLine(const std::string& folder);

// The host of a web address with its port as written, or "" when the address
// has no scheme and host.
std::string hostOf(std::string_view address);

// Prints the account line (when the state folder can be named), then asks the
// running helper for its apps within 8 s and prints "connected apps: " and
// their names joined by ", ". Errors of the door and of the question are
// returned.
base::Status status(std::ostream& out);

}  // namespace ombix::cmd

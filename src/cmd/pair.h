// The "pair" command: redeems the six-digit code that Arvel Studio shows
// through the relay, and keeps the token it gives in the state folder's
// secret store, where a running helper that waits for a sign-in finds it.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "base/result.h"

namespace ombix::cmd {

inline constexpr const char kPairUsage[] = "usage: ombix-app pair CODE (the six digits Arvel Studio shows)";
inline constexpr const char kPaired[] =
    "Paired. Start Ombix (or it will pick this up within seconds if it is running).";

// Exactly one argument, not blank once trimmed; the code itself is the
// platform's to judge. Gives up after 30 s.
base::Status pairCommand(std::span<const std::string> args, std::ostream& out);

}  // namespace ombix::cmd

// The one version order of the program. Pure; safe from any thread.
#pragma once

#include <string_view>

namespace ombix::update {

// True when version a is strictly newer than version b. Versions lose one
// leading "v" and white space, split at "."; each piece is cut at its first
// "-", loses one leading "+", and compares as a digit string of any length
// (anything else counts as 0). A shorter list is extended with zeros.
bool Newer(std::string_view a, std::string_view b);

}  // namespace ombix::update

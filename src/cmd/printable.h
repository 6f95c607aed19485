// The printable form of a text that the kx command shows on the terminal:
// characters that would hide or disguise what is there (controls, format
// and private-use characters, combining marks, white space other than the
// plain space, the Hangul fillers, anything not graphic) are written as
// "\u{hex}". Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace ombix::cmd {

// Bytes that are not UTF-8 count as U+FFFD and are kept as that character.
std::string Printable(std::string_view text);

}  // namespace ombix::cmd

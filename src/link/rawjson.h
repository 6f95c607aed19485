// The exact bytes of parts of a JSON text that has already been read as
// valid JSON: one member's value, or the elements of an array. The relay's
// requests and the add-ins' answers travel on as received, so the link cuts
// them out of the message instead of writing them again. Pure functions over
// text; any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace ombix::link {

// The bytes of the value of the member of the object text whose name equals
// name without regard to ASCII case (the last such member wins, as the
// program's reader has it), or nothing when text is not an object or has no
// such member.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view name);

// The bytes of each element of the array text, in order, or nothing when
// text is not an array.
std::optional<std::vector<std::string_view>> RawElements(std::string_view text);

}  // namespace ombix::link

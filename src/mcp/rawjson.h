// Raw JSON members: the exact bytes of one member's value inside an object's
// text, for values that are passed on as received (a call's answer, a
// request's id). Pure functions over text; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombix::mcp {

// The bytes of the value of the member of the object text whose name equals
// name without regard to ASCII case (the last such member wins), or nothing
// when text is not an object or has no such member. text must already have
// been read as valid JSON.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view name);

// raw without the white space outside its strings, and with "<", ">", "&",
// U+2028 and U+2029 inside strings escaped as the program's writer does, so
// that it can stand on one output line. raw must be valid JSON.
std::string CompactRaw(std::string_view raw);

}  // namespace ombix::mcp

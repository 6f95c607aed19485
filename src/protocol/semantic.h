// The per-tool argument rules: faults that show only when a call's arguments
// are looked at together (a wall whose start is its end, a room without
// area, a stair too steep, ids named twice). Run by ParseRequest once the
// schema has passed; reads its inputs only, so any thread may call it.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace ombix::protocol {

// The message of the first rule of tool that args break ("path: what"), or
// empty when every rule holds. args that is not an object counts as empty.
std::string semantic(std::string_view tool, const base::json::Value& args);

}  // namespace ombix::protocol

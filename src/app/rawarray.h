// The elements of a JSON array as the bytes they were received as, so that a
// batch's calls travel on exactly as the platform wrote them. Pure functions
// over text; any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace ombix::app {

// The elements of text when it is one valid JSON array (white space around
// it allowed), each without the white space around it; nothing when text is
// not valid JSON or not an array. The views point into text.
std::optional<std::vector<std::string_view>> SplitArray(std::string_view text);

}  // namespace ombix::app

// The program's earlier raw-JSON scanners, kept only as the reference of the
// differential test of base/rawjson. Each takes the input its own header
// allowed: RawMember, RawElements and CompactRaw valid JSON, the others any
// text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombix::reference {
namespace mcp {
std::optional<std::string_view> RawMember(std::string_view text, std::string_view name);
std::string CompactRaw(std::string_view raw);
}  // namespace mcp
namespace link {
std::optional<std::string_view> RawMember(std::string_view text, std::string_view name);
std::optional<std::vector<std::string_view>> RawElements(std::string_view text);
}  // namespace link
namespace app {
std::optional<std::vector<std::string_view>> SplitArray(std::string_view text);
}  // namespace app
namespace protocol {
std::size_t valueEnd(std::string_view s, std::size_t i);
}  // namespace protocol
namespace hub {
std::string compactJSON(std::string_view in);
}  // namespace hub
}  // namespace ombix::reference

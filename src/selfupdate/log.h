// The update log "update.log" in a state folder: one line per event, the UTC
// time to the second, a blank and the message, each line one append; past
// 512 KiB the file moves aside to "update.log.1" first. Logging never fails
// its caller. Safe from any thread and from several processes at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombix::selfupdate {

inline constexpr std::size_t kLogLimit = 512 * 1024;

void AppendLog(const std::string& dir, std::string_view line);

}  // namespace ombix::selfupdate

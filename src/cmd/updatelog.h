// The update log "update.log" in a state folder: one line per event, the UTC
// time to the second, a blank and the message, each line one append; past
// 512 KiB the file moves aside to "update.log.1" first. Logging never fails
// its caller. Safe from any thread and from several processes at once.
#pragma once

#include <string>
#include <string_view>

namespace ombix::cmd {

inline constexpr std::size_t kUpdateLogLimit = 512 * 1024;

void appendUpdateLog(const std::string& dir, std::string_view line);

// "[<version> pid <pid>] <message>", the form of every update log line.
std::string updateLogLine(std::string_view message);

// Says that a damaged "helper.json" in dir was moved aside, once: on
// standard error and in dir's update log. The program hands it to prefs as
// its damage hook.
void reportDamagedPrefs(const std::string& dir, const std::string& line);

}  // namespace ombix::cmd

// The form of every update log line, "[<version> pid <pid>] <message>";
// selfupdate::AppendLog writes the lines.
#pragma once

#include <string>
#include <string_view>

namespace ombix::cmd {

std::string updateLogLine(std::string_view message);

// Says that a damaged "helper.json" in dir was moved aside, once: on
// standard error and in dir's update log. The program hands it to prefs as
// its damage hook.
void reportDamagedPrefs(const std::string& dir, const std::string& line);

}  // namespace ombix::cmd

/*
 * Puts the version and process before a message, and reports damaged preferences on standard error
 * first, then in the log with that same prefix.
 */
#include "cmd/updatelog.h"

#include <fmt/format.h>

#include <cstdio>

#include "cmd/procenv.h"
#include "ombix/version.h"
#include "selfupdate/log.h"

namespace ombix::cmd {

std::string updateLogLine(std::string_view message) {
  return fmt::format("[{} pid {}] {}", ombix::kVersion, processID(), message);
}

void reportDamagedPrefs(const std::string& dir, const std::string& line) {
  std::fprintf(stderr, "ombix-app: %s\n", line.c_str());
  std::fflush(stderr);
  selfupdate::AppendLog(dir, updateLogLine(line));
}

}  // namespace ombix::cmd

/*
 * Rolls the log by size, then stamps and appends the line; a failure on the way is dropped.
 */
#include "selfupdate/log.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/clock.h"
#include "base/fileio.h"
#include "base/files.h"
#include "base/rfc3339.h"

namespace ombix::selfupdate {

void AppendLog(const std::string& dir, std::string_view line) {
  std::string path = base::JoinPath(dir, "update.log");
  std::error_code ec;
  auto size = std::filesystem::file_size(base::FsPath(path), ec);
  // A missing log sets ec and is not moved; one of exactly kLogLimit bytes still takes another
  // line.
  if (!ec && size > kLogLimit) (void)base::Rename(path, path + ".1");
  auto f = base::File::Open(path, base::kAppend | base::kCreate, 0600);
  if (!f.has_value()) return;
  std::string stamp = base::FormatRFC3339Seconds(base::Clock::Real().Now());
  (void)f->WriteAll(fmt::format("{} {}\n", stamp, line));
}

}  // namespace ombix::selfupdate

#include "selfupdate/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/clock.h"
#include "base/files.h"
#include "base/rfc3339.h"

namespace ombix::selfupdate {

void AppendLog(const std::string& dir, std::string_view line) {
  std::string path = base::JoinPath(dir, "update.log");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) > kLogLimit) {
    (void)std::rename(path.c_str(), (path + ".1").c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string stamp = base::FormatRFC3339Seconds(base::Clock::Real().Now());
  std::string text = fmt::format("{} {}\n", stamp, line);
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace ombix::selfupdate

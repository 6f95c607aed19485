#include "platform/selfpath.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ombix::platform {

base::Result<std::string> ReadProgramPath() {
  // /proc/self/exe is a link whose target may be longer than any fixed
  // buffer; grow until readlink leaves room to spare.
  std::vector<char> buf(512);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Errorf("reading the program's path: {}", std::strerror(errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<std::size_t>(n));
      // A program whose file was deleted while it runs keeps a marked target.
      constexpr std::string_view kGone = " (deleted)";
      if (path.size() > kGone.size() && path.compare(path.size() - kGone.size(), kGone.size(), kGone) == 0) {
        path.resize(path.size() - kGone.size());
      }
      return path;
    }
    if (buf.size() >= (1u << 16)) return base::Error("reading the program's path: the path is too long");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace ombix::platform

/*
 * Reads the name through gethostname into a fixed buffer.
 */
#include "platform/hostname.h"

#include <unistd.h>

#include <climits>

namespace ombix::platform {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The size passed leaves out the last zeroed byte, so even a cut name ends in NUL.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace ombix::platform

// This computer's host name as the system reports it. Safe from any thread.
#pragma once

#include <string>

namespace ombix::platform {

// The host name; "" when it cannot be read.
std::string HostName();

}  // namespace ombix::platform

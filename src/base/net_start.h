// Inside the socket layer only: starts the system's socket library once
// (Winsock's WSAStartup; nothing on POSIX). Safe from any thread.
#pragma once

namespace ombix::base::net {

void Start();

}  // namespace ombix::base::net

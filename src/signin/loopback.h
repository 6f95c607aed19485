// A web server of the helper's own on the loopback address: a listening
// socket on 127.0.0.1 at a port the system chooses, and cpp-httplib's server
// run on it. Used by the browser sign-in and the Coding tools page; each
// owner runs and stops its server on tasks of its own.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "signin/signin.h"

namespace ombix::signin {

// TCP over IPv4 on 127.0.0.1, any free port; the caller owns the socket.
base::Result<Listener> LoopbackListener();

// httplib's server on a socket that is already listening.
class LoopbackServer : public httplib::Server {
 public:
  void adopt(base::net::Socket fd) { svr_sock_ = static_cast<decltype(svr_sock_.load())>(fd); }
};

// Equal texts, compared in time that does not depend on where they differ.
bool sameText(std::string_view a, std::string_view b);

}  // namespace ombix::signin

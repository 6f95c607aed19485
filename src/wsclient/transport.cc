#include "wsclient/transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ombix::wsclient {

TcpTransport::~TcpTransport() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<IoResult> TcpTransport::TryRead(char* p, std::size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd_, p, n, 0);
    if (got > 0) return IoResult{static_cast<std::size_t>(got), Want::kNone};
    if (got == 0) return IoResult{};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult{0, Want::kRead};
    return base::Error(std::strerror(errno));
  }
}

base::Result<IoResult> TcpTransport::TryWrite(const char* p, std::size_t n) {
  for (;;) {
    ssize_t put = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (put >= 0) return IoResult{static_cast<std::size_t>(put), Want::kNone};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult{0, Want::kWrite};
    return base::Error(std::strerror(errno));
  }
}

void TcpTransport::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

base::Result<IoResult> MemoryTransport::TryRead(char* p, std::size_t n) {
  std::size_t k = std::min({n, chunk_, input_.size() - pos_});
  std::memcpy(p, input_.data() + pos_, k);
  pos_ += k;
  return IoResult{k, Want::kNone};
}

base::Result<IoResult> MemoryTransport::TryWrite(const char* p, std::size_t n) {
  output_.append(p, n);
  return IoResult{n, Want::kNone};
}

}  // namespace ombix::wsclient

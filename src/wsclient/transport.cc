/*
 * Moves bytes for the socket and in-memory transports, turning each outcome into bytes moved, a
 * readiness to wait for, the end of the stream or an error. The socket calls retry only when
 * interrupted.
 */
#include "wsclient/transport.h"

#include <algorithm>
#include <cstring>

namespace ombix::wsclient {

namespace net = base::net;

TcpTransport::~TcpTransport() { net::Close(fd_); }

base::Result<IoResult> TcpTransport::TryRead(char* p, std::size_t n) {
  for (;;) {
    std::ptrdiff_t got = net::Recv(fd_, p, n);
    if (got > 0) return IoResult{static_cast<std::size_t>(got), Want::kNone};
    if (got == 0) return IoResult{};
    int err = net::LastError();
    if (net::IsInterrupted(err)) continue;
    if (net::IsWouldBlock(err)) return IoResult{0, Want::kRead};
    return base::Error(net::ErrorText(err));
  }
}

base::Result<IoResult> TcpTransport::TryWrite(const char* p, std::size_t n) {
  for (;;) {
    std::ptrdiff_t put = net::Send(fd_, p, n);
    if (put >= 0) return IoResult{static_cast<std::size_t>(put), Want::kNone};
    int err = net::LastError();
    if (net::IsInterrupted(err)) continue;
    if (net::IsWouldBlock(err)) return IoResult{0, Want::kWrite};
    return base::Error(net::ErrorText(err));
  }
}

// The descriptor stays open until the destructor, so a thread still polling it cannot meet a
// reused number.
void TcpTransport::Shutdown() { net::ShutdownBoth(fd_); }

base::Result<IoResult> MemoryTransport::TryRead(char* p, std::size_t n) {
  // Ten input bytes with a chunk of 4 come out as 4, 4 and 2; then k is 0, which with kNone reads
  // as the end.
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

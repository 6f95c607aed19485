/*
 * Carries the socket interface onto Linux system calls, mostly one call to a function. Failures
 * come back as the call's own -1 with the reason left in errno, which LastError reads and the Is
 * and Classify functions sort; nothing here retries an interrupted call. New descriptors get their
 * close-on-exec flag in the call that makes them, so a fork and exec in another thread cannot slip
 * in between. Poll and Waker work together: a waker's handle goes into a Poll next to the sockets,
 * and Wake from another thread ends that wait.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "base/net.h"
#include "base/net_start.h"

namespace ombix::base::net {

// Read this right after the failure: a later call on the same thread may overwrite errno.
int LastError() { return errno; }

std::string ErrorText(int err) { return std::strerror(err); }

// POSIX lets the two numbers differ, though on Linux they are the same.
bool IsWouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

bool IsInProgress(int err) { return err == EINPROGRESS; }

bool IsInterrupted(int err) { return err == EINTR; }

AcceptFailure ClassifyAccept(int err) {
  switch (err) {
    // Linux also reports network errors already pending on the new connection through accept, so
    // these say nothing about the listener.
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptFailure::kRetry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::kBackOff;
    // Every number not listed ends up here, EAGAIN included.
    default:
      return AcceptFailure::kClosed;
  }
}

namespace {

const sockaddr* sa(const Address& a) { return static_cast<const sockaddr*>(a.Raw()); }

}  // namespace

// Winsock needs starting and POSIX does not; the empty body lets the shared address code call it
// on both systems.
void Start() {}

Socket OpenStream(Family f, bool nonBlocking) {
  return ::socket(f == Family::kIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0),
                  0);
}

int Connect(Socket s, const Address& a) {
  return ::connect(static_cast<int>(s), sa(a), static_cast<socklen_t>(a.Length()));
}

int Bind(Socket s, const Address& a) { return ::bind(static_cast<int>(s), sa(a), static_cast<socklen_t>(a.Length())); }

int Listen(Socket s, int backlog) { return ::listen(static_cast<int>(s), backlog < 0 ? SOMAXCONN : backlog); }

Socket Accept(Socket listener, Address* peer) {
  sockaddr_storage st{};
  socklen_t len = sizeof st;
  int fd = ::accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&st), &len, SOCK_CLOEXEC);
  if (fd >= 0 && peer) {
    // len comes back as the address's full length, which can exceed the buffer, hence the bound on
    // the copy. On failure peer is left untouched.
    std::memcpy(peer->Raw(), &st, std::min<std::size_t>(len, sizeof st));
    peer->SetLength(static_cast<int>(len));
  }
  return fd;
}

int LocalAddress(Socket s, Address* out) {
  sockaddr_storage st{};
  socklen_t len = sizeof st;
  if (::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&st), &len) != 0) return -1;
  std::memcpy(out->Raw(), &st, std::min<std::size_t>(len, sizeof st));
  out->SetLength(static_cast<int>(len));
  return 0;
}

std::ptrdiff_t Recv(Socket s, void* p, std::size_t n) { return ::recv(static_cast<int>(s), p, n, 0); }

std::ptrdiff_t Send(Socket s, const void* p, std::size_t n) {
  // With MSG_NOSIGNAL a send to a closed peer fails with EPIPE instead of raising SIGPIPE. Fewer
  // than n bytes may be taken.
  return ::send(static_cast<int>(s), p, n, MSG_NOSIGNAL);
}

void ShutdownBoth(Socket s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

void Close(Socket s) {
  if (s >= 0) ::close(static_cast<int>(s));
}

int SetNonBlocking(Socket s, bool on) {
  int flags = ::fcntl(static_cast<int>(s), F_GETFL);
  if (flags < 0) return -1;
  // The flags read above are written back with one bit changed, so the other status flags survive.
  return ::fcntl(static_cast<int>(s), F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

void SetNoDelay(Socket s) {
  int one = 1;
  ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SetReuseAddress(Socket s) {
  int one = 1;
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int PendingError(Socket s) {
  // Reading SO_ERROR also clears it, so the outcome of a connect can be fetched only once.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  return err;
}

int StreamPair(Socket out[2]) {
  // socketpair fills ints, while Socket is wider on 64-bit systems, so the pair is copied over one
  // by one.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  out[0] = fds[0];
  out[1] = fds[1];
  return 0;
}

int Poll(PollItem* items, std::size_t n, int timeoutMs) {
  std::vector<pollfd> fds(n);
  for (std::size_t i = 0; i < n; ++i) {
    // poll passes over an entry whose fd is negative and leaves its revents 0, which is how
    // kNoSocket is skipped.
    fds[i].fd = items[i].socket < 0 ? -1 : static_cast<int>(items[i].socket);
    fds[i].events = static_cast<short>(((items[i].events & kReadable) ? POLLIN : 0) |
                                       ((items[i].events & kWritable) ? POLLOUT : 0));
  }
  int rc = ::poll(fds.data(), fds.size(), timeoutMs);
  for (std::size_t i = 0; i < n; ++i) {
    short r = fds[i].revents;
    // Errors and hang-ups are reported even when not asked for. Data left by a peer that hung up,
    // POLLIN with POLLHUP, becomes 1 | 8 = 9.
    items[i].revents = static_cast<short>(((r & POLLIN) ? kReadable : 0) | ((r & POLLOUT) ? kWritable : 0) |
                                          ((r & (POLLERR | POLLNVAL)) ? kError : 0) | ((r & POLLHUP) ? kHangup : 0));
  }
  return rc;
}

Result<std::unique_ptr<Waker>> Waker::New() {
  // Non-blocking, so that a Drain without an earlier Wake returns at once.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Errorf("eventfd: {}", std::strerror(errno));
  return std::unique_ptr<Waker>(new Waker(fd, fd));
}

// read_ and write_ are the same descriptor here, so it is closed once.
Waker::~Waker() { ::close(static_cast<int>(read_)); }

void Waker::Wake() {
  std::uint64_t one = 1;
  // An eventfd write fails only when the counter would overflow, which leaves it readable anyway.
  [[maybe_unused]] ssize_t n = ::write(static_cast<int>(write_), &one, sizeof one);
}

void Waker::Drain() {
  // One read takes the whole counter and resets it: after three Wakes it yields 3, and the handle
  // is no longer readable.
  std::uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(static_cast<int>(read_), &v, sizeof v);
}

}  // namespace ombix::base::net

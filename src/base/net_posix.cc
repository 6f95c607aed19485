#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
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

namespace ombix::base::net {

static_assert(sizeof(sockaddr_storage) <= Address::kCapacity);

int LastError() { return errno; }

std::string ErrorText(int err) { return std::strerror(err); }

bool IsWouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

bool IsInProgress(int err) { return err == EINPROGRESS; }

bool IsInterrupted(int err) { return err == EINTR; }

AcceptFailure ClassifyAccept(int err) {
  switch (err) {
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
    default:
      return AcceptFailure::kClosed;
  }
}

namespace {

const sockaddr* sa(const Address& a) { return static_cast<const sockaddr*>(a.Raw()); }

}  // namespace

Address Address::Loopback4(int port) {
  Address a;
  auto* v4 = static_cast<sockaddr_in*>(a.Raw());
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<std::uint16_t>(port));
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.len_ = sizeof(sockaddr_in);
  return a;
}

std::optional<Address> Address::Numeric(std::string_view host, int port) {
  unsigned char ip[16];
  int n = ParseIP(host, ip);
  if (n == 0) return std::nullopt;
  Address a;
  if (n == 4) {
    auto* v4 = static_cast<sockaddr_in*>(a.Raw());
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&v4->sin_addr, ip, 4);
    a.len_ = sizeof(sockaddr_in);
  } else {
    auto* v6 = static_cast<sockaddr_in6*>(a.Raw());
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&v6->sin6_addr, ip, 16);
    a.len_ = sizeof(sockaddr_in6);
  }
  return a;
}

Family Address::family() const { return sa(*this)->sa_family == AF_INET6 ? Family::kIPv6 : Family::kIPv4; }

int Address::Port() const {
  if (sa(*this)->sa_family == AF_INET6) return ntohs(static_cast<const sockaddr_in6*>(Raw())->sin6_port);
  return ntohs(static_cast<const sockaddr_in*>(Raw())->sin_port);
}

bool Address::IsLoopback() const {
  const sockaddr* addr = sa(*this);
  if (addr->sa_family == AF_INET && len_ >= static_cast<int>(sizeof(sockaddr_in))) {
    const auto* a = static_cast<const sockaddr_in*>(Raw());
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->sa_family == AF_INET6 && len_ >= static_cast<int>(sizeof(sockaddr_in6))) {
    const auto* a = static_cast<const sockaddr_in6*>(Raw());
    if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

int ParseIP(std::string_view text, unsigned char out[16]) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return 0;
  std::string t(text);
  if (inet_pton(AF_INET, t.c_str(), out) == 1) return 4;
  if (inet_pton(AF_INET6, t.c_str(), out) == 1) return 16;
  return 0;
}

Result<std::vector<Address>> Resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Error(::gai_strerror(rc));
  std::vector<Address> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Address a;
    std::memcpy(a.Raw(), ai->ai_addr, ai->ai_addrlen);
    a.SetLength(static_cast<int>(ai->ai_addrlen));
    out.push_back(a);
  }
  if (res) ::freeaddrinfo(res);
  return out;
}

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
  return ::send(static_cast<int>(s), p, n, MSG_NOSIGNAL);
}

void ShutdownBoth(Socket s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

void Close(Socket s) {
  if (s >= 0) ::close(static_cast<int>(s));
}

int SetNonBlocking(Socket s, bool on) {
  int flags = ::fcntl(static_cast<int>(s), F_GETFL);
  if (flags < 0) return -1;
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
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  return err;
}

int StreamPair(Socket out[2]) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  out[0] = fds[0];
  out[1] = fds[1];
  return 0;
}

int Poll(PollItem* items, std::size_t n, int timeoutMs) {
  std::vector<pollfd> fds(n);
  for (std::size_t i = 0; i < n; ++i) {
    fds[i].fd = items[i].socket < 0 ? -1 : static_cast<int>(items[i].socket);
    fds[i].events = static_cast<short>(((items[i].events & kReadable) ? POLLIN : 0) |
                                       ((items[i].events & kWritable) ? POLLOUT : 0));
  }
  int rc = ::poll(fds.data(), fds.size(), timeoutMs);
  for (std::size_t i = 0; i < n; ++i) {
    short r = fds[i].revents;
    items[i].revents = static_cast<short>(((r & POLLIN) ? kReadable : 0) | ((r & POLLOUT) ? kWritable : 0) |
                                          ((r & (POLLERR | POLLNVAL)) ? kError : 0) | ((r & POLLHUP) ? kHangup : 0));
  }
  return rc;
}

Result<std::unique_ptr<Waker>> Waker::New() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Errorf("eventfd: {}", std::strerror(errno));
  return std::unique_ptr<Waker>(new Waker(fd, fd));
}

Waker::~Waker() { ::close(static_cast<int>(read_)); }

void Waker::Wake() {
  std::uint64_t one = 1;
  // An eventfd write fails only when the counter would overflow, which leaves it readable anyway.
  [[maybe_unused]] ssize_t n = ::write(static_cast<int>(write_), &one, sizeof one);
}

void Waker::Drain() {
  std::uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(static_cast<int>(read_), &v, sizeof v);
}

}  // namespace ombix::base::net

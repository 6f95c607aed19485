/*
 * Dials a loopback TCP peer and moves whole lines over the socket within a deadline. Dial resolves
 * the host and hands each loopback address to connectOne, together with an event descriptor
 * through which the context can break off the wait. The socket is non-blocking: WriteAll and
 * ReadLine first try the call itself and go to await only when it would block, so poll is where a
 * deadline takes effect. Bytes received past a line feed stay between begin_ and end_ for the next
 * ReadLine.
 */
#include "mcp/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/loopback.h"

namespace ombix::mcp {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;

std::string errnoText(int err) { return std::strerror(err); }

// Milliseconds left until deadline for poll: -1 for none, 0 once passed,
// rounded up so that a wait never ends before its deadline.
int pollTimeout(base::SteadyClock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  auto now = base::SteadyClock::now();
  if (deadline <= now) return 0;
  // With 0.4 ms left this gives 1; cutting off would give 0, and await would spin until the
  // deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  // The cap, about 12 days, keeps the count inside an int. A wait cut short by it is taken up
  // again in await.
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Connects one socket of ai, waking early when wake becomes readable.
base::Status connectOne(const addrinfo* ai, int wake, int* out) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return base::Errorf("socket: {}", errnoText(errno));
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Errorf("connect: {}", errnoText(err));
    }
    for (;;) {
      // No time limit here: a deadline arrives as the context ending, which makes wake readable.
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return base::Errorf("poll: {}", errnoText(err));
      }
      // Looked at before the socket, so a context that ended wins over a connect that finished at
      // the same moment.
      if (p[1].revents != 0) {
        ::close(fd);
        return base::Error("woken");  // replaced by the context's error
      }
      if (p[0].revents != 0) break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // A socket becomes writable when its connect fails too; only SO_ERROR tells the two apart,
    // with 0 for connected.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) {
      ::close(fd);
      return base::Errorf("connect: {}", errnoText(soerr));
    }
  }
  // Short lines should leave at once instead of waiting to be joined with later ones. A failure is
  // ignored, as the connection works without it.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *out = fd;
  return base::Ok();
}

}  // namespace

// A colon in the host marks an IPv6 address: "::1" and 80 give "[::1]:80".
std::string Conn::FormatAddress(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Conn::Conn(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)), buf_(new char[kBufferSize]) {}

Conn::~Conn() { ::close(fd_); }

// Does not close the descriptor: its number could be reused while another thread is still blocked
// on it.
void Conn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

base::Result<std::shared_ptr<Conn>> Conn::Dial(const base::ContextPtr& ctx, const std::string& host, int port) {
  std::string addr = FormatAddress(host, port);
  if (auto err = ctx->Err()) return base::Error::Wrap(fmt::format("dial tcp {}", addr), *err);
  if (port < 0 || port > 65535) return base::Errorf("dial tcp {}: invalid port", addr);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return base::Errorf("dial tcp {}: lookup {}: {}", addr, host, ::gai_strerror(rc));

  // The context wakes the connect wait through an event descriptor.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::freeaddrinfo(list);
    return base::Errorf("dial tcp {}: eventfd: {}", addr, errnoText(errno));
  }
  // Nothing reads the counter back, so wake stays readable once the context has ended.
  auto hook = ctx->OnDone([wake] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });

  // connectOne sets this only on success, so -1 after the loop means that no address answered.
  int fd = -1;
  std::optional<base::Error> firstErr;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    // The hub listens on loopback only and sends nothing to anyone else; the
    // token is never offered to an address that cannot be the helper.
    if (!base::IsLoopback(ai->ai_addr, ai->ai_addrlen)) {
      if (!firstErr) firstErr = base::Error("not a loopback address");
      continue;
    }
    auto st = connectOne(ai, wake, &fd);
    if (st) break;
    if (ctx->IsDone()) break;
    if (!firstErr) firstErr = st.error();
  }
  // The hook must go before its descriptor is closed, or a later cancellation could write to a
  // reused number.
  ctx->RemoveOnDone(hook);
  ::close(wake);
  ::freeaddrinfo(list);

  if (fd < 0) {
    if (auto err = ctx->Err()) return base::Error::Wrap(fmt::format("dial tcp {}", addr), *err);
    if (firstErr) return base::Error::Wrap(fmt::format("dial tcp {}", addr), *firstErr);
    return base::Errorf("dial tcp {}: no address", addr);
  }
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<Conn>(new Conn(fd, std::move(addr)));
}

base::Status Conn::await(short events, base::SteadyClock::time_point deadline, std::string_view op) {
  for (;;) {
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, pollTimeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("{} tcp {}: {}", op, addr_, errnoText(errno));
    if (n == 0) {
      // Poll may return early because of the cap in pollTimeout; only the clock decides that the
      // time is up.
      if (base::SteadyClock::now() < deadline) continue;
      return base::Errorf("{} tcp {}: i/o timeout", op, addr_);
    }
    // An error or hang-up also counts as ready; the caller's next send or recv then reports it.
    return base::Ok();
  }
}

base::Status Conn::WriteAll(std::string_view data, base::SteadyClock::time_point deadline) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and could end the
    // process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      TRY(await(POLLOUT, deadline, "write"));
      continue;
    }
    // A send of 0 bytes sets no errno, so EPIPE takes its place.
    return base::Errorf("write tcp {}: {}", addr_, errnoText(n < 0 ? errno : EPIPE));
  }
  return base::Ok();
}

base::Result<std::string> Conn::ReadLine(base::SteadyClock::time_point deadline, std::size_t limit) {
  std::string line;
  for (;;) {
    if (begin_ < end_) {
      const char* start = buf_.get() + begin_;
      const void* nl = std::memchr(start, '\n', end_ - begin_);
      std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - begin_;
      // The line feed does not count.
      if (line.size() + take - (nl ? 1 : 0) > limit) return base::Errorf("read tcp {}: line too long", addr_);
      line.append(start, take);
      begin_ += take;
      if (nl) return line;
    }
    // Reached only with the buffer drained, so the next recv can use all of it.
    begin_ = end_ = 0;
    ssize_t n = ::recv(fd_, buf_.get(), kBufferSize, 0);
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return base::Errorf("read tcp {}: EOF", addr_);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      TRY(await(POLLIN, deadline, "read"));
      continue;
    }
    return base::Errorf("read tcp {}: {}", addr_, errnoText(errno));
  }
}

}  // namespace ombix::mcp

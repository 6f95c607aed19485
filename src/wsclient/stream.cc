#include "wsclient/stream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "wsclient/url.h"

namespace ombix::wsclient {

const base::Error ErrTimeout = base::Error::Sentinel("i/o timeout");
const base::Error ErrEOF = base::Error::Sentinel("EOF");

namespace {

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

void wake(int fd) {
  std::uint64_t one = 1;
  // An eventfd write fails only when the counter would overflow, which leaves it readable anyway.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void drain(int fd) {
  std::uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
}

std::optional<Address> numericAddress(const std::string& host, int port) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    a.len = sizeof(sockaddr_in);
    a.family = AF_INET;
    return a;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    a.len = sizeof(sockaddr_in6);
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

// The resolver's result, shared with the thread that asks the system: a
// lookup cannot be interrupted, so when the dial gives up first the thread
// finishes on its own and releases what it shares.
struct Lookup {
  base::Signal done;
  int rc = 0;
  std::vector<Address> addrs;
};

base::Result<std::vector<Address>> resolve(const std::string& host, const std::string& port, Deadline d,
                                           const base::ContextPtr& ctx) {
  int portNum = std::atoi(port.c_str());
  if (auto a = numericAddress(host, portNum)) return std::vector<Address>{*a};
  auto lookup = std::make_shared<Lookup>();
  std::thread worker([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    lookup->rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      Address a;
      std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
      a.len = ai->ai_addrlen;
      a.family = ai->ai_family;
      lookup->addrs.push_back(a);
    }
    if (res) ::freeaddrinfo(res);
    lookup->done.Fire();
  });
  int which;
  if (d) {
    which = base::WaitFirstFor(ctx, {&lookup->done}, std::max(base::Duration(0), *d - base::SteadyClock::now()));
  } else {
    which = base::WaitFirst(ctx, {&lookup->done});
  }
  if (which != 0) {
    worker.detach();
    if (which == -1 && ctx && ctx->Err()) return base::Wrapf(*ctx->Err(), "lookup {}", host);
    return base::Wrapf(ErrTimeout, "lookup {}", host);
  }
  worker.join();
  if (lookup->rc != 0) return base::Errorf("lookup {}: {}", host, ::gai_strerror(lookup->rc));
  if (lookup->addrs.empty()) return base::Errorf("lookup {}: no address", host);
  return std::move(lookup->addrs);
}

}  // namespace

base::Result<std::unique_ptr<Stream>> Stream::New() {
  int closeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (closeFd < 0) return base::Errorf("eventfd: {}", std::strerror(errno));
  int cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancelFd < 0) {
    int e = errno;
    ::close(closeFd);
    return base::Errorf("eventfd: {}", std::strerror(e));
  }
  return std::unique_ptr<Stream>(new Stream(closeFd, cancelFd));
}

Stream::~Stream() {
  t_.reset();
  ::close(closeFd_);
  ::close(cancelFd_);
}

Stream::CancelScope::CancelScope(Stream& s, const base::ContextPtr& ctx) : s_(s), ctx_(ctx) {
  // The root context never ends; nothing to listen for.
  if (!ctx_ || ctx_ == base::Context::Background()) return;
  int fd = s_.cancelFd_;
  id_ = ctx_->OnDone([fd] { wake(fd); });
}

Stream::CancelScope::~CancelScope() {
  if (!ctx_ || ctx_ == base::Context::Background()) return;
  ctx_->RemoveOnDone(id_);  // waits for a callback that is running now
  drain(s_.cancelFd_);
}

base::Error Stream::closedError(std::string_view op) const {
  return base::Error::WithCause(fmt::format("{}: use of closed network connection", op), base::ErrClosed);
}

bool Stream::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return false;
  wake(closeFd_);
  if (t_) t_->Shutdown();
  return true;
}

base::Status Stream::Wait(Want want, Deadline d, const base::ContextPtr& ctx, std::string_view op) {
  int fd = t_ ? t_->Fd() : -1;
  bool withCancel = ctx && ctx != base::Context::Background();
  for (;;) {
    if (Closed()) return closedError(op);
    if (ctx && ctx->IsDone()) return base::Error::Wrap(op, *ctx->Err());
    int timeoutMs = -1;
    if (d) {
      auto left = *d - base::SteadyClock::now();
      if (left <= base::Duration(0)) return base::Error::Wrap(op, ErrTimeout);
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
    }
    pollfd fds[3] = {
        {fd, static_cast<short>(want == Want::kWrite ? POLLOUT : POLLIN), 0},
        {closeFd_, POLLIN, 0},
        {cancelFd_, POLLIN, 0},
    };
    int n = ::poll(fds, withCancel ? 3 : 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("{}: poll: {}", op, std::strerror(errno));
    }
    // Errors and hang-ups count as ready: the next transport call reports them.
    if (fds[0].revents) return base::Ok();
    if (withCancel && (fds[2].revents & POLLIN) && !ctx->IsDone()) drain(cancelFd_);
  }
}

base::Status Stream::ConnectTCP(const std::string& host, const std::string& port, Deadline d,
                                const base::ContextPtr& ctx) {
  std::string target = JoinHostPort(host, port);
  auto addrs = resolve(host, port, d, ctx);
  if (!addrs.has_value()) return base::Wrapf(addrs.error(), "dial tcp {}", target);
  std::optional<base::Error> first;
  for (const Address& a : *addrs) {
    int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (!first) first = base::Error(std::strerror(errno));
      continue;
    }
    t_ = std::make_unique<TcpTransport>(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
      if (errno != EINPROGRESS) {
        if (!first) first = base::Error(std::strerror(errno));
        t_.reset();
        continue;
      }
      auto ready = Wait(Want::kWrite, d, ctx, "connect");
      if (!ready.has_value()) {
        t_.reset();
        // Out of time or cancelled: the other addresses would fare no better.
        return base::Wrapf(ready.error(), "dial tcp {}", target);
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        if (!first) first = base::Error(std::strerror(err));
        t_.reset();
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return base::Ok();
  }
  return base::Wrapf(first ? *first : base::Error("no address"), "dial tcp {}", target);
}

base::Result<std::size_t> Stream::readSome(char* p, std::size_t n, Deadline d, const base::ContextPtr& ctx) {
  for (;;) {
    if (Closed()) return closedError("read");
    auto r = t_->TryRead(p, n);
    if (!r.has_value()) {
      if (Closed()) return closedError("read");
      return base::Error::Wrap("read", r.error());
    }
    if (r->n > 0) return r->n;
    if (r->want == Want::kNone) return ErrEOF;
    TRY(Wait(r->want, d, ctx, "read"));
  }
}

base::Status Stream::fill(Deadline d, const base::ContextPtr& ctx) {
  pos_ = end_ = 0;
  std::size_t got = TRY(readSome(buf_, kBufferSize, d, ctx));
  end_ = got;
  return base::Ok();
}

base::Status Stream::ReadFull(char* dst, std::size_t n, Deadline d, const base::ContextPtr& ctx, bool within) {
  std::size_t got = 0;
  while (got < n) {
    if (pos_ < end_) {
      std::size_t k = std::min(n - got, end_ - pos_);
      std::memcpy(dst + got, buf_ + pos_, k);
      pos_ += k;
      got += k;
      continue;
    }
    // Large reads go straight to their destination: one copy less.
    base::Status st;
    if (n - got >= kBufferSize) {
      auto r = readSome(dst + got, n - got, d, ctx);
      if (r.has_value()) got += *r;
      else st = r.error();
    } else {
      st = fill(d, ctx);
    }
    if (!st.has_value()) {
      if ((got > 0 || within) && st.error().Is(ErrEOF)) return base::Error::WithCause("unexpected EOF", ErrEOF);
      return st.error();
    }
  }
  return base::Ok();
}

base::Result<std::string> Stream::ReadLine(std::size_t max, Deadline d, const base::ContextPtr& ctx) {
  std::string line;
  for (;;) {
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    std::size_t take = nl ? static_cast<const char*>(nl) - start + 1 : end_ - pos_;
    if (line.size() + take > max + 2) return base::Error("response head too large");
    line.append(start, take);
    pos_ += take;
    if (nl) break;
    auto st = fill(d, ctx);
    if (!st.has_value()) {
      if (st.error().Is(ErrEOF)) return base::Error::WithCause("unexpected EOF", ErrEOF);
      return st.error();
    }
  }
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > max) return base::Error("response head too large");
  return line;
}

base::Status Stream::Write(std::string_view data, Deadline d, const base::ContextPtr& ctx) {
  while (!data.empty()) {
    if (Closed()) return closedError("write");
    auto r = t_->TryWrite(data.data(), data.size());
    if (!r.has_value()) {
      if (Closed()) return closedError("write");
      return base::Error::Wrap("write", r.error());
    }
    if (r->n > 0) {
      data.remove_prefix(r->n);
      continue;
    }
    TRY(Wait(r->want == Want::kNone ? Want::kWrite : r->want, d, ctx, "write"));
  }
  return base::Ok();
}

}  // namespace ombix::wsclient

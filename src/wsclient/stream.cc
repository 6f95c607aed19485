#include "wsclient/stream.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "wsclient/url.h"

namespace ombix::wsclient {

namespace net = base::net;

const base::Error ErrTimeout = base::Error::Sentinel("i/o timeout");
const base::Error ErrEOF = base::Error::Sentinel("EOF");

namespace {

using Address = net::Address;

// The resolver's result, shared with the thread that asks the system: a
// lookup cannot be interrupted, so when the dial gives up first the thread
// finishes on its own and releases what it shares.
struct Lookup {
  base::Signal done;
  std::optional<base::Error> err;
  std::vector<Address> addrs;
};

base::Result<std::vector<Address>> resolve(const std::string& host, const std::string& port, Deadline d,
                                           const base::ContextPtr& ctx) {
  int portNum = std::atoi(port.c_str());
  if (auto a = Address::Numeric(host, portNum)) return std::vector<Address>{*a};
  auto lookup = std::make_shared<Lookup>();
  std::thread worker([lookup, host, port] {
    auto r = net::Resolve(host, port);
    if (r.has_value()) lookup->addrs = std::move(*r);
    else lookup->err = r.error();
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
  if (lookup->err) return base::Errorf("lookup {}: {}", host, lookup->err->Text());
  if (lookup->addrs.empty()) return base::Errorf("lookup {}: no address", host);
  return std::move(lookup->addrs);
}

}  // namespace

base::Result<std::unique_ptr<Stream>> Stream::New() {
  auto closeW = TRY(net::Waker::New());
  auto cancelW = TRY(net::Waker::New());
  return std::unique_ptr<Stream>(new Stream(std::move(closeW), std::move(cancelW)));
}

Stream::~Stream() { t_.reset(); }

Stream::CancelScope::CancelScope(Stream& s, const base::ContextPtr& ctx) : s_(s), ctx_(ctx) {
  // The root context never ends; nothing to listen for.
  if (!ctx_ || ctx_ == base::Context::Background()) return;
  net::Waker* w = s_.cancelW_.get();
  id_ = ctx_->OnDone([w] { w->Wake(); });
}

Stream::CancelScope::~CancelScope() {
  if (!ctx_ || ctx_ == base::Context::Background()) return;
  ctx_->RemoveOnDone(id_);  // waits for a callback that is running now
  s_.cancelW_->Drain();
}

base::Error Stream::closedError(std::string_view op) const {
  return base::Error::WithCause(fmt::format("{}: use of closed network connection", op), base::ErrClosed);
}

bool Stream::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return false;
  closeW_->Wake();
  if (t_) t_->Shutdown();
  return true;
}

base::Status Stream::Wait(Want want, Deadline d, const base::ContextPtr& ctx, std::string_view op) {
  net::Socket fd = t_ ? t_->Fd() : net::kNoSocket;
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
    net::PollItem fds[3] = {
        {fd, want == Want::kWrite ? net::kWritable : net::kReadable, 0},
        {closeW_->Handle(), net::kReadable, 0},
        {cancelW_->Handle(), net::kReadable, 0},
    };
    int n = net::Poll(fds, withCancel ? 3 : 2, timeoutMs);
    if (n < 0) {
      int err = net::LastError();
      if (net::IsInterrupted(err)) continue;
      return base::Errorf("{}: poll: {}", op, net::ErrorText(err));
    }
    // Errors and hang-ups count as ready: the next transport call reports them.
    if (fds[0].revents) return base::Ok();
    if (withCancel && (fds[2].revents & net::kReadable) && !ctx->IsDone()) cancelW_->Drain();
  }
}

base::Status Stream::ConnectTCP(const std::string& host, const std::string& port, Deadline d,
                                const base::ContextPtr& ctx) {
  std::string target = JoinHostPort(host, port);
  auto addrs = resolve(host, port, d, ctx);
  if (!addrs.has_value()) return base::Wrapf(addrs.error(), "dial tcp {}", target);
  std::optional<base::Error> first;
  for (const Address& a : *addrs) {
    net::Socket fd = net::OpenStream(a.family(), true);
    if (fd == net::kNoSocket) {
      if (!first) first = base::Error(net::ErrorText(net::LastError()));
      continue;
    }
    t_ = std::make_unique<TcpTransport>(fd);
    if (net::Connect(fd, a) != 0) {
      int cerr = net::LastError();
      if (!net::IsInProgress(cerr)) {
        if (!first) first = base::Error(net::ErrorText(cerr));
        t_.reset();
        continue;
      }
      auto ready = Wait(Want::kWrite, d, ctx, "connect");
      if (!ready.has_value()) {
        t_.reset();
        // Out of time or cancelled: the other addresses would fare no better.
        return base::Wrapf(ready.error(), "dial tcp {}", target);
      }
      int err = net::PendingError(fd);
      if (err < 0) err = net::LastError();
      if (err != 0) {
        if (!first) first = base::Error(net::ErrorText(err));
        t_.reset();
        continue;
      }
    }
    net::SetNoDelay(fd);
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

#include "base/lineconn.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace ombix::base {

const Error ErrLineTooLong = Error::Sentinel("line too long");
const Error ErrEndOfInput = Error::Sentinel("EOF");
const Error ErrIOTimeout = Error::Sentinel("i/o timeout");

namespace {

// What one transfer did: moved n bytes, found nothing to move for now, met
// the end of the peer's stream (reads only), or failed with err.
enum class Step { kMoved, kWouldBlock, kEnd, kFailed };
struct Moved {
  Step step;
  std::size_t n = 0;
  int err = 0;
};

// A send that moves nothing is tried again once the socket can be written.
Moved moved(std::ptrdiff_t n, bool reading) {
  if (n > 0) return {Step::kMoved, static_cast<std::size_t>(n)};
  if (n == 0) return {reading ? Step::kEnd : Step::kWouldBlock};
  int err = net::LastError();
  if (net::IsWouldBlock(err)) return {Step::kWouldBlock};
  return {Step::kFailed, 0, err};
}

Moved receive(net::Socket s, char* buf, std::size_t size) {
  for (;;) {
    auto got = moved(net::Recv(s, buf, size), true);
    if (got.step == Step::kFailed && net::IsInterrupted(got.err)) continue;
    return got;
  }
}

Moved send(net::Socket s, const char* data, std::size_t size) {
  for (;;) {
    auto sent = moved(net::Send(s, data, size), false);
    if (sent.step == Step::kFailed && net::IsInterrupted(sent.err)) continue;
    return sent;
  }
}

// Milliseconds left until deadline for a poll: -1 for none, 0 once passed,
// rounded up so that a wait never ends before its deadline.
int pollTimeout(std::optional<SteadyClock::time_point> deadline) {
  if (!deadline) return -1;
  auto now = SteadyClock::now();
  if (*deadline <= now) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

enum class Readiness { kReady, kWoken, kTimedOut };
// Waits until s is ready for events, waker (when there is one) is woken, or
// the deadline passes. An error or hang-up on the socket counts as ready:
// the next transfer tells which.
Result<Readiness> await(net::Socket s, short events, net::Waker* waker,
                        std::optional<SteadyClock::time_point> deadline) {
  net::PollItem items[2] = {{s, events, 0}, {waker ? waker->Handle() : net::kNoSocket, net::kReadable, 0}};
  for (;;) {
    int n = net::Poll(items, waker ? 2 : 1, pollTimeout(deadline));
    if (n < 0) {
      int err = net::LastError();
      if (net::IsInterrupted(err)) continue;
      return Errorf("poll: {}", net::ErrorText(err));
    }
    if (n == 0) {
      if (deadline && SteadyClock::now() < *deadline) continue;
      return Readiness::kTimedOut;
    }
    if (waker && items[1].revents != 0) return Readiness::kWoken;
    return Readiness::kReady;
  }
}

std::unique_ptr<net::Waker> newWaker() {
  auto w = net::Waker::New();
  return w.has_value() ? std::move(*w) : nullptr;
}

// Connects one socket to a, giving up early when wake is woken.
Result<net::Socket> connectOne(const net::Address& a, net::Waker& wake) {
  net::Socket s = net::OpenStream(a.family(), true);
  if (s == net::kNoSocket) return Errorf("socket: {}", net::ErrorText(net::LastError()));
  if (net::Connect(s, a) != 0) {
    int err = net::LastError();
    if (!net::IsInProgress(err)) {
      net::Close(s);
      return Errorf("connect: {}", net::ErrorText(err));
    }
    auto ready = await(s, net::kWritable, &wake, std::nullopt);
    if (!ready.has_value() || *ready != Readiness::kReady) {
      net::Close(s);
      if (!ready.has_value()) return ready.error();
      return Error("woken");  // replaced by the context's error
    }
    int soerr = net::PendingError(s);
    if (soerr < 0) soerr = net::LastError();
    if (soerr != 0) {
      net::Close(s);
      return Errorf("connect: {}", net::ErrorText(soerr));
    }
  }
  net::SetNoDelay(s);
  return s;
}

}  // namespace

// One ReadLine's view of its role.
struct LineConn::Reading {
  // The lease's context when a borrower reads, else null.
  const ContextPtr* lease = nullptr;
  // The reader lost its role: it lent it and the deadline passed before it
  // came back.
  bool lost = false;
  // The lease's context ended the wait.
  bool interrupted = false;
};

LineConn::LineConn(net::Socket s) : LineConn(s, Options{}) {}

LineConn::LineConn(net::Socket s, Options opts)
    : s_(s), opts_(std::move(opts)), readerWaker_(newWaker()), leaseWaker_(newWaker()) {
  net::SetNonBlocking(s_, true);
}

LineConn::~LineConn() { net::Close(s_); }

std::string LineConn::FormatAddress(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::shared_ptr<LineConn>> LineConn::Dial(const ContextPtr& ctx, const std::string& host, int port) {
  std::string addr = FormatAddress(host, port);
  if (auto err = ctx->Err()) return Error::Wrap(fmt::format("dial tcp {}", addr), *err);
  if (port < 0 || port > 65535) return Errorf("dial tcp {}: invalid port", addr);
  auto list = net::Resolve(host, std::to_string(port));
  if (!list.has_value()) return Errorf("dial tcp {}: lookup {}: {}", addr, host, list.error().Text());

  // The context's end wakes the connect wait.
  auto wake = net::Waker::New();
  if (!wake.has_value()) return Error::Wrap(fmt::format("dial tcp {}", addr), wake.error());
  auto hook = ctx->OnDone([w = wake->get()] { w->Wake(); });
  std::optional<net::Socket> s;
  std::optional<Error> firstErr;
  for (const auto& a : *list) {
    // The hub listens on loopback only and sends nothing to anyone else; the
    // token is never offered to an address that cannot be the helper.
    if (!a.IsLoopback()) {
      if (!firstErr) firstErr = Error("not a loopback address");
      continue;
    }
    auto one = connectOne(a, **wake);
    if (one.has_value()) {
      s = *one;
      break;
    }
    if (ctx->IsDone()) break;
    if (!firstErr) firstErr = one.error();
  }
  ctx->RemoveOnDone(hook);
  if (!s) {
    if (auto err = ctx->Err()) return Error::Wrap(fmt::format("dial tcp {}", addr), *err);
    if (firstErr) return Error::Wrap(fmt::format("dial tcp {}", addr), *firstErr);
    return Errorf("dial tcp {}: no address", addr);
  }
  return std::make_shared<LineConn>(*s, Options{.Address = addr, .CutLineIsEnd = true});
}

void LineConn::Shutdown() {
  if (shut_.exchange(true)) return;
  net::ShutdownBoth(s_);
  // Not every system's poll wakes for a shutdown of its own side.
  if (readerWaker_) readerWaker_->Wake();
  if (leaseWaker_) leaseWaker_->Wake();
}

Error LineConn::failure(std::string_view op, const Error& err) const {
  if (opts_.Address.empty()) return err;
  return Error::Wrap(fmt::format("{} tcp {}", op, opts_.Address), err);
}

Error LineConn::sysError(std::string_view op, int err) const {
  if (opts_.Address.empty()) return Errorf("{}: {}", op, net::ErrorText(err));
  return Error(net::ErrorText(err));
}

Result<std::string> LineConn::ReadLine(std::optional<SteadyClock::time_point> deadline, std::size_t limit) {
  {
    MutexLock l(rmu_);
    // The reader keeps its role between lines, so that no borrower finds a
    // line read but not yet handled; borrowers waiting go before the next.
    if (holder_ != Holder::kReader || borrowers_ > 0) {
      if (holder_ == Holder::kReader) holder_ = Holder::kNone;
      rcv_.NotifyAll();
      if (!waitForRole(deadline)) return failure("read", ErrIOTimeout);
    }
  }
  Reading r;
  auto line = read(r, deadline, limit);
  // A reader that failed reads no more: a borrower may find that out itself.
  if (!line.has_value() && !r.lost) giveBack();
  return line;
}

Result<std::string> LineConn::Lease::ReadLine(std::optional<SteadyClock::time_point> deadline, std::size_t limit) {
  Reading r{.lease = &ctx_};
  return c_->read(r, deadline, limit);
}

Result<std::string> LineConn::read(Reading& r, std::optional<SteadyClock::time_point> deadline, std::size_t limit) {
  auto line = readLine(r, deadline, limit);
  if (line.has_value()) return line;
  if (r.interrupted) return line;  // the context's own error
  if (r.lost) return failure("read", line.error());  // what is read is another's now
  if (!Is(line.error(), ErrIOTimeout)) {
    // A connection that is no longer read keeps no buffer, however long it
    // stays open.
    failed_ = true;
    buf_.reset();
    start_ = end_ = 0;
    partial_ = std::string();
  }
  return failure("read", line.error());
}

Result<std::string> LineConn::readLine(Reading& r, std::optional<SteadyClock::time_point> deadline,
                                       std::size_t limit) {
  for (;;) {
    if (failed_) return ErrEndOfInput;
    if (start_ < end_) {
      const char* from = buf_.get() + start_;
      std::size_t avail = end_ - start_;
      const char* lf = static_cast<const char*>(std::memchr(from, '\n', avail));
      std::size_t n = lf ? static_cast<std::size_t>(lf - from) : avail;
      // One byte more than the limit may still be the carriage return that
      // the line feed drops.
      if (partial_.size() + n > limit + 1) return ErrLineTooLong;
      partial_.append(from, n);
      start_ += n;
      if (lf) {
        ++start_;
        if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
        if (partial_.size() > limit) return ErrLineTooLong;
        return std::exchange(partial_, std::string());
      }
    }
    if (eof_) {
      if (partial_.empty() || opts_.CutLineIsEnd) return ErrEndOfInput;
      if (partial_.size() > limit) return ErrLineTooLong;
      return std::exchange(partial_, std::string());
    }
    TRY(fill(r, deadline));
  }
}

Status LineConn::fill(Reading& r, std::optional<SteadyClock::time_point> deadline) {
  start_ = end_ = 0;
  if (!buf_) buf_.reset(new char[kLineBuffer]);
  for (;;) {
    auto got = receive(s_, buf_.get(), kLineBuffer);
    switch (got.step) {
      case Step::kMoved:
        end_ = got.n;
        return Ok();
      case Step::kEnd:
        eof_ = true;
        return Ok();
      case Step::kFailed:
        return sysError("read", got.err);
      case Step::kWouldBlock:
        break;
    }
    if (r.lease) {
      // A borrower's own waker tells it that its context ended.
      auto ready = TRY(await(s_, net::kReadable, leaseWaker_.get(), deadline));
      if (ready == Readiness::kTimedOut) return ErrIOTimeout;
      if (ready == Readiness::kWoken) {
        leaseWaker_->Drain();
        if (auto err = (*r.lease)->Err()) {
          r.interrupted = true;
          return *err;
        }
      }
      continue;
    }
    // The reader: borrowers that wait go first. While it waits for bytes it
    // touches nothing, so a borrower that comes meanwhile takes the role at
    // once; the reader then waits for it back.
    {
      MutexLock l(rmu_);
      if (borrowers_ > 0) {
        holder_ = Holder::kNone;
        rcv_.NotifyAll();
        if (!waitForRole(deadline)) {
          r.lost = true;
          return ErrIOTimeout;
        }
        return Ok();  // the borrowers may have read on: look at the buffer afresh
      }
      waiting_ = true;
    }
    auto ready = await(s_, net::kReadable, readerWaker_.get(), deadline);
    if (ready.has_value() && *ready == Readiness::kWoken) readerWaker_->Drain();
    {
      MutexLock l(rmu_);
      waiting_ = false;
      if (holder_ != Holder::kReader) {
        if (!waitForRole(deadline)) {
          r.lost = true;
          return ErrIOTimeout;
        }
        return Ok();  // look at the buffer afresh
      }
    }
    if (!ready.has_value()) return ready.error();
    if (*ready == Readiness::kTimedOut) return ErrIOTimeout;
  }
}

bool LineConn::waitForRole(std::optional<SteadyClock::time_point> deadline) {
  auto free = [&]() REQUIRES(rmu_) { return holder_ == Holder::kNone && borrowers_ == 0; };
  if (!deadline) {
    rcv_.Wait(rmu_, free);
  } else if (!rcv_.WaitUntil(rmu_, *deadline, free)) {
    return false;
  }
  holder_ = Holder::kReader;
  return true;
}

void LineConn::giveBack() {
  bool wake;
  {
    MutexLock l(rmu_);
    holder_ = Holder::kNone;
    // A reader still waiting for bytes that a borrower already took would
    // sleep on with lines left in the buffer, or past the end of reading.
    wake = waiting_ && (start_ < end_ || failed_ || eof_);
  }
  rcv_.NotifyAll();
  if (wake && readerWaker_) readerWaker_->Wake();
}

Result<LineConn::Lease> LineConn::Borrow(const ContextPtr& ctx, std::optional<SteadyClock::time_point> deadline) {
  // The context's end wakes a borrower waiting here and, once it holds the
  // role, one waiting for bytes.
  auto hook = ctx->OnDone([this] {
    if (leaseWaker_) leaseWaker_->Wake();
    { MutexLock l(rmu_); }
    rcv_.NotifyAll();
  });
  MutexLock l(rmu_);
  ++borrowers_;
  // Free, or held by a reader that waits for bytes (which then touches
  // nothing): either way the role can be taken at once.
  auto free = [&]() REQUIRES(rmu_) {
    return holder_ == Holder::kNone || (holder_ == Holder::kReader && waiting_) || ctx->IsDone();
  };
  bool got = true;
  if (!deadline) {
    rcv_.Wait(rmu_, free);
  } else {
    got = rcv_.WaitUntil(rmu_, *deadline, free);
  }
  --borrowers_;
  if (got && !ctx->IsDone()) {
    // A reader waiting for bytes is not woken: it finds its role gone at
    // the next byte, which wakes both, and a wake-up of its own now would
    // only take a processor from the threads the answer needs.
    holder_ = Holder::kBorrower;
    return Lease(this, ctx, hook);
  }
  l.Unlock();
  // A reader waiting for the last borrower to go may read on.
  rcv_.NotifyAll();
  ctx->RemoveOnDone(hook);
  if (auto err = ctx->Err()) return *err;
  return failure("read", ErrIOTimeout);
}

LineConn::Lease::Lease(Lease&& other) noexcept
    : c_(std::exchange(other.c_, nullptr)), ctx_(std::move(other.ctx_)), hook_(other.hook_) {}

LineConn::Lease::~Lease() {
  if (!c_) return;
  c_->giveBack();
  ctx_->RemoveOnDone(hook_);
}

Status LineConn::Write(std::string_view data, Duration limit) { return Write(data, SteadyClock::now() + limit); }

Status LineConn::Write(std::string_view data, SteadyClock::time_point deadline) {
  {
    MutexLock l(wmu_);
    if (!wcv_.WaitUntil(wmu_, deadline, [&]() REQUIRES(wmu_) { return !writing_; })) {
      return failure("write", ErrIOTimeout);
    }
    writing_ = true;
  }
  struct turn {
    LineConn& c;
    ~turn() {
      {
        MutexLock l(c.wmu_);
        c.writing_ = false;
      }
      c.wcv_.NotifyOne();
    }
  } held{*this};
  std::size_t off = 0;
  std::optional<Error> failed;
  while (off < data.size() && !failed) {
    auto sent = send(s_, data.data() + off, data.size() - off);
    switch (sent.step) {
      case Step::kMoved:
        off += sent.n;
        break;
      case Step::kWouldBlock:
        if (auto ready = await(s_, net::kWritable, nullptr, deadline); !ready.has_value()) {
          failed = ready.error();
        } else if (*ready == Readiness::kTimedOut) {
          failed = ErrIOTimeout;
        }
        break;
      case Step::kEnd:
      case Step::kFailed:
        failed = sysError("write", sent.err);
        break;
    }
  }
  if (!failed) return Ok();
  if (off > 0) Shutdown();
  return failure("write", *failed);
}


}  // namespace ombix::base

/*
 * Moves newline-ended lines over a stream socket without blocking inside recv or send. Both are
 * called in non-blocking mode, and when the socket is not ready, waitReady polls until the
 * caller's deadline. ReadLine runs readLine, which cuts lines out of the buffer and calls fill
 * once that is used up. The reading state has no lock, so it needs a single reader, while writers
 * take turns through writing_.
 */
#include "hub/conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/mutex.h"

namespace ombix::hub {

const base::Error ErrLineTooLong = base::Error::Sentinel("line too long");
const base::Error ErrEndOfInput = base::Error::Sentinel("end of input");
const base::Error ErrIOTimeout = base::Error::Sentinel("i/o timeout");

namespace {

using base::SteadyClock;

base::Error sysError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

// Waits until fd is ready for events or the deadline passes; true when ready
// (an error or hang-up on the socket counts as ready: the next call says it).
base::Status waitReady(int fd, short events, std::optional<SteadyClock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = *deadline - SteadyClock::now();
      // A past deadline fails without polling, but fill tries recv first, so bytes that have
      // already arrived are still taken.
      if (left <= SteadyClock::duration::zero()) return ErrIOTimeout;
      // Round up so that a short remainder is still waited for.
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return base::Ok();
    if (n == 0) continue;  // the deadline is checked above
    if (errno == EINTR) continue;
    return sysError("poll", errno);
  }
}

}  // namespace

Conn::Conn(int fd) : fd_(fd) {}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

void Conn::Shutdown() {
  if (shut_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

base::Status Conn::fill(std::optional<SteadyClock::time_point> deadline) {
  // readLine gets here only with every buffered byte consumed, so resetting the offsets loses
  // nothing.
  start_ = end_ = 0;
  if (!buf_) buf_.reset(new char[kReadBuffer]);
  for (;;) {
    ssize_t n = ::recv(fd_, buf_.get(), kReadBuffer, MSG_DONTWAIT);
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      return base::Ok();
    }
    // The peer's close is no error here: readLine may still hold a last line without a line feed
    // to hand out.
    if (n == 0) {
      eof_ = true;
      return base::Ok();
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto st = waitReady(fd_, POLLIN, deadline); !st) return st;
      continue;
    }
    return sysError("read", errno);
  }
}

base::Result<std::string> Conn::ReadLine(std::optional<SteadyClock::time_point> deadline, std::size_t limit) {
  if (failed_) return ErrEndOfInput;
  auto line = readLine(deadline, limit);
  if (!line.has_value() && !base::Is(line.error(), ErrIOTimeout)) {
    // A connection that is no longer read keeps no buffer, however long it
    // stays open.
    failed_ = true;
    buf_.reset();
    start_ = end_ = 0;
  }
  return line;
}

base::Result<std::string> Conn::readLine(std::optional<SteadyClock::time_point> deadline, std::size_t limit) {
  std::string line;
  for (;;) {
    if (start_ < end_) {
      const char* from = buf_.get() + start_;
      std::size_t avail = end_ - start_;
      const char* lf = static_cast<const char*>(std::memchr(from, '\n', avail));
      std::size_t n = lf ? static_cast<std::size_t>(lf - from) : avail;
      // One byte more than the limit may still be the carriage return that
      // the line feed drops.
      if (line.size() + n > limit + 1) return ErrLineTooLong;
      line.append(from, n);
      start_ += n;
      if (lf) {
        ++start_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // With a limit of 4, both "abcd\r\n" and "abcde\n" pass the check above with 5 bytes; the
        // first shrinks to 4 and is returned, the second is refused here.
        if (line.size() > limit) return ErrLineTooLong;
        return line;
      }
    }
    if (eof_) {
      if (line.empty()) return ErrEndOfInput;
      if (line.size() > limit) return ErrLineTooLong;
      return line;
    }
    if (auto st = fill(deadline); !st) return st.error();
  }
}

base::Status Conn::Write(std::string_view data, base::Duration limit) {
  // One deadline covers the turn and the sending: with a limit of 300 ms, 100 ms spent waiting
  // leaves 200 ms for the bytes.
  auto deadline = SteadyClock::now() + limit;
  {
    base::MutexLock l(wmu_);
    if (!wcv_.WaitUntil(wmu_, deadline, [&]() REQUIRES(wmu_) { return !writing_; })) return ErrIOTimeout;
    // The flag holds the turn, not the mutex, so waiting writers can still time out while this one
    // sends.
    writing_ = true;
  }
  struct turn {
    Conn& c;
    ~turn() {
      {
        base::MutexLock l(c.wmu_);
        c.writing_ = false;
      }
      c.wcv_.NotifyOne();
    }
  } held{*this};
  std::size_t off = 0;
  std::optional<base::Error> failed;
  while (off < data.size()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by default
    // ends the process.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto st = waitReady(fd_, POLLOUT, deadline); !st) {
        failed = st.error();
        break;
      }
      continue;
    }
    failed = sysError("write", n < 0 ? errno : EPIPE);
    break;
  }
  if (!failed) return base::Ok();
  // This runs before held gives up the turn, so the next writer finds the connection shut and
  // cannot append to half a line. With nothing sent, the framing is intact and the connection
  // stays open.
  if (off > 0) Shutdown();
  return *failed;
}

}  // namespace ombix::hub

// One loopback TCP connection of the hub with the bridge protocol's line
// framing: one JSON value per line, read through a 64 KiB buffer (taken at
// the first read, given back once reading has ended), at most 2 MiB per line
// unless the reader asks for less. Owned by shared pointer: the connection's session task is
// its only reader; any thread may write (whole lines, one writer at a time)
// or shut it down; the descriptor is closed when the last owner lets go, so
// it is never reused while someone may still touch it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/context.h"
#include "base/result.h"
#include "protocol/protocol.h"

namespace ombix::hub {

// The longest line read: 2,097,152 bytes, not counting its line end.
inline constexpr std::size_t kMaxLine = protocol::kMaxLine;
// The longest auth line and hello: both are small in every real exchange
// (about a hundred bytes and a few KiB), and a client that has not proved
// the token must not make the helper hold megabytes.
inline constexpr std::size_t kMaxAuthLine = 4096;
inline constexpr std::size_t kMaxHelloLine = 262144;
// The read buffer of every connection.
inline constexpr std::size_t kReadBuffer = 65536;

// Reading a longer line than kMaxLine.
extern const base::Error ErrLineTooLong;
// The peer closed its side (or the connection was shut down) and every line
// before that has been read.
extern const base::Error ErrEndOfInput;
// A read or write did not finish before its deadline.
extern const base::Error ErrIOTimeout;

class Conn {
 public:
  // Takes over fd, a connected stream socket.
  explicit Conn(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next line without its line feed and without a carriage return right
  // before it. A last line without a line feed is still given; the read after
  // it fails with ErrEndOfInput. No deadline means wait as long as it takes.
  // A line longer than limit bytes fails with ErrLineTooLong. After any
  // failure but a time-out the connection is no longer read (later reads
  // give ErrEndOfInput) and its buffer is released.
  base::Result<std::string> ReadLine(std::optional<base::SteadyClock::time_point> deadline,
                                     std::size_t limit = kMaxLine);

  // Writes data whole, or fails, within limit (waiting for another writer
  // counts). Writes never interleave. A write that fails after part of its
  // bytes went out shuts the connection down, since the peer's framing is
  // then lost.
  base::Status Write(std::string_view data, base::Duration limit);

  // Ends the connection in both directions; a blocked reader or writer wakes
  // at once. Safe to call many times and from any thread.
  void Shutdown();

  int fd() const { return fd_; }

 private:
  base::Status fill(std::optional<base::SteadyClock::time_point> deadline);
  base::Result<std::string> readLine(std::optional<base::SteadyClock::time_point> deadline, std::size_t limit);

  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t start_ = 0, end_ = 0;  // unread bytes are buf_[start_, end_)
  bool eof_ = false;
  bool failed_ = false;  // a read failed: nothing more is read
  // The turn to write: one writer at a time, each waiting at most until its
  // own deadline.
  base::Mutex wmu_;
  base::CondVar wcv_;
  bool writing_ GUARDED_BY(wmu_) = false;
  std::atomic<bool> shut_{false};
};

}  // namespace ombix::hub

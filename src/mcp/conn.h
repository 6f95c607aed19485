// A TCP connection to the running helper with per-call deadlines and a line
// reader, used by the door client's lanes. Owned through shared_ptr: a lane
// holds one and every exchange in flight holds another, so Shutdown from one
// task wakes I/O blocked in another and the descriptor is closed only once
// the last holder lets go. Shutdown may be called from any thread; reads and
// writes from one task at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace ombix::mcp {

// No deadline at all.
inline constexpr base::SteadyClock::time_point kNoDeadline = base::SteadyClock::time_point::max();

class Conn {
 public:
  // Dials host and port under ctx: its cancellation or deadline breaks the
  // dial off. Every loopback address host resolves to is tried in turn;
  // other addresses are never dialled.
  static base::Result<std::shared_ptr<Conn>> Dial(const base::ContextPtr& ctx, const std::string& host, int port);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes all of data before deadline.
  base::Status WriteAll(std::string_view data, base::SteadyClock::time_point deadline);
  // One line up to and with its line feed, before deadline. A line cut
  // short by the end of the stream is an error, and so is one of more than
  // limit bytes before its line feed ("line too long").
  base::Result<std::string> ReadLine(base::SteadyClock::time_point deadline, std::size_t limit);

  // Ends both directions: blocked reads and writes return at once.
  void Shutdown();

  // "host:port", with an IPv6 host in square brackets.
  const std::string& Address() const { return addr_; }

  // The address text for host and port.
  static std::string FormatAddress(const std::string& host, int port);

 private:
  Conn(int fd, std::string addr);
  // Waits until fd is ready for events or the deadline passes.
  base::Status await(short events, base::SteadyClock::time_point deadline, std::string_view op);

  int fd_;
  std::string addr_;
  // The reader's buffer: 1 MiB, filled by read and drained by ReadLine.
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace ombix::mcp

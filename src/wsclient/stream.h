// One connection's byte stream: a transport, the 4096-byte read buffer that
// the handshake starts and the frame reader continues (so bytes that arrive
// behind an HTTP answer are kept), and the waits that give the non-blocking
// transport deadlines, cancellation by a context and Close.
//
// Threads: one reader (the Read* calls) and one writer at a time (Write;
// the WebSocket's frame lock serialises writers) may work at once; Close and
// Closed from any thread. The transport is set and replaced only while
// dialling, before the stream is shared.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/net.h"
#include "base/result.h"
#include "wsclient/transport.h"

namespace ombix::wsclient {

// No deadline when empty.
using Deadline = std::optional<base::SteadyClock::time_point>;

// A network wait that passed its deadline: "read: i/o timeout".
extern const base::Error ErrTimeout;
// The peer ended the stream: "EOF" (inside a frame or an answer, "unexpected EOF").
extern const base::Error ErrEOF;

class Stream {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  static base::Result<std::unique_ptr<Stream>> New();
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Opens a TCP connection to host:port (a name is resolved, every address
  // tried in turn) and makes it this stream's transport.
  base::Status ConnectTCP(const std::string& host, const std::string& port, Deadline d,
                          const base::ContextPtr& ctx);
  void SetTransport(std::unique_ptr<Transport> t) { t_ = std::move(t); }
  std::unique_ptr<Transport> TakeTransport() { return std::move(t_); }

  // Waits until the socket is ready for want, the deadline passes, ctx ends
  // or the stream is closed. op names the operation in error texts.
  base::Status Wait(Want want, Deadline d, const base::ContextPtr& ctx, std::string_view op);

  // Reads exactly n bytes through the buffer. At the end of the stream: ErrEOF
  // when no byte of them came and within is false, else "unexpected EOF"
  // (which Is ErrEOF too); within says the bytes continue a unit begun before.
  base::Status ReadFull(char* dst, std::size_t n, Deadline d, const base::ContextPtr& ctx, bool within = false);
  // One line ending in "\n" (without it and a "\r" before it); longer than
  // max bytes is "response head too large" (lines are read only in HTTP heads).
  base::Result<std::string> ReadLine(std::size_t max, Deadline d, const base::ContextPtr& ctx);
  // Bytes read from the transport and not yet taken.
  std::size_t Buffered() const { return end_ - pos_; }

  // Writes all of data.
  base::Status Write(std::string_view data, Deadline d, const base::ContextPtr& ctx);

  // Ends the connection at once and wakes every wait; false when it was closed already.
  bool Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // While alive, ctx ending wakes the waits of this stream. One scope at a
  // time (the reader's, or the dialler's).
  class CancelScope {
   public:
    CancelScope(Stream& s, const base::ContextPtr& ctx);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

   private:
    Stream& s_;
    base::ContextPtr ctx_;
    base::Context::CallbackId id_ = 0;
  };

 private:
  Stream(std::unique_ptr<base::net::Waker> closeW, std::unique_ptr<base::net::Waker> cancelW)
      : closeW_(std::move(closeW)), cancelW_(std::move(cancelW)) {}
  base::Result<std::size_t> readSome(char* p, std::size_t n, Deadline d, const base::ContextPtr& ctx);
  base::Status fill(Deadline d, const base::ContextPtr& ctx);
  base::Error closedError(std::string_view op) const;

  std::unique_ptr<Transport> t_;
  std::unique_ptr<base::net::Waker> closeW_;   // woken once Close ran
  std::unique_ptr<base::net::Waker> cancelW_;  // woken when the scope's context ends
  std::atomic<bool> closed_{false};
  char buf_[kBufferSize];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace ombix::wsclient

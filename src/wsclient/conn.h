// One open WebSocket to a server, made by Dial (dial.h): whole text messages
// are read, single masked frames written. Only what the relay protocol needs
// is carried: text messages, pings and pongs, and close frames; a binary
// message is refused.
//
// Threads: one task reads (ReadText) at a time; any number of tasks may
// write (WriteText, Ping) at once, and each frame stays whole on the wire.
// Close and SetIdleTimeout may be called from any task at any time; Close
// makes a blocked read or write return with an error. Owners share the Conn
// by pointer; its descriptors are released when the last owner lets go,
// after every reader and writer has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/context.h"
#include "base/result.h"
#include "wsclient/stream.h"

namespace ombix::wsclient {

// A close frame received from the server; found in an error chain with
// base::As<CloseError>. Its text is "connection closed (%d): %s".
struct CloseError {
  int Code = 1005;  // 1005 when the frame carried no code
  std::string Reason;
};

// The write deadline for a frame of size payload bytes: now plus 20 s plus
// 1 s for every full 16 KiB of payload.
base::SteadyClock::time_point WriteDeadline(std::size_t size,
                                            base::SteadyClock::time_point now = base::SteadyClock::now());

class Conn {
 public:
  // Takes over a stream whose upgrade handshake is done; bytes still in its
  // buffer are the first of the frames.
  explicit Conn(std::unique_ptr<Stream> c);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next whole text message. Pings are answered and pongs skipped on the
  // way. A close frame is sent back and gives a CloseError. ctx ending (or
  // passing its deadline) wakes a blocked read. After any error the
  // connection is not read again: later calls give the same error.
  base::Result<std::string> ReadText(const base::ContextPtr& ctx = nullptr);

  // One text frame with data.
  base::Status WriteText(std::string_view data);
  // One ping frame with an empty payload.
  base::Status Ping();
  // Ends the network connection at once (no close frame is sent).
  base::Status Close();
  // The longest wait for each frame while reading; zero means none.
  void SetIdleTimeout(base::Duration idle);

 private:
  base::Status writeFrame(std::uint8_t opcode, std::string_view payload);
  base::Result<std::string> readMessage(const base::ContextPtr& ctx);

  std::unique_ptr<Stream> c_;                // the network connection and its read buffer
  base::Mutex wmu_;                           // held for the whole of one frame write
  std::atomic<std::int64_t> idle_{0};        // nanoseconds; 0: none
  base::Mutex rmu_;                           // one reader at a time
  std::optional<base::Error> readErr_ GUARDED_BY(rmu_);
  std::optional<base::Error> writeErr_ GUARDED_BY(wmu_);  // a failed write may have cut a frame
  std::string wbuf_ GUARDED_BY(wmu_);
};

}  // namespace ombix::wsclient

// The byte transports under a WebSocket: a non-blocking TCP socket, TLS over
// another transport (tls.h), and an in-memory one for tests and the fuzzer.
// Transports never block: a call that cannot go on says which readiness of
// the socket it waits for, and the Stream (stream.h) waits for it. Shutdown
// may be called from any thread at any time; the other calls are serialised
// by the transport's user (TLS serialises its own, see tls.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/net.h"
#include "base/result.h"

namespace ombix::wsclient {

enum class Want { kNone, kRead, kWrite };

// n bytes moved; or, with n == 0, the readiness to wait for (want), or the
// end of the stream (want == kNone).
struct IoResult {
  std::size_t n = 0;
  Want want = Want::kNone;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<IoResult> TryRead(char* p, std::size_t n) = 0;
  virtual base::Result<IoResult> TryWrite(const char* p, std::size_t n) = 0;
  // The socket whose readiness the waits poll; kNoSocket for a transport that never waits.
  virtual base::net::Socket Fd() const = 0;
  // Ends both directions at once, waking any wait on the socket.
  virtual void Shutdown() = 0;
};

// A connected non-blocking TCP socket; owns fd.
class TcpTransport : public Transport {
 public:
  explicit TcpTransport(base::net::Socket fd) : fd_(fd) {}
  ~TcpTransport() override;
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;
  base::Result<IoResult> TryRead(char* p, std::size_t n) override;
  base::Result<IoResult> TryWrite(const char* p, std::size_t n) override;
  base::net::Socket Fd() const override { return fd_; }
  void Shutdown() override;

 private:
  base::net::Socket fd_;
};

// Serves input in pieces of at most chunk bytes, then the end of the stream;
// keeps everything written. For tests and the fuzzer.
class MemoryTransport : public Transport {
 public:
  explicit MemoryTransport(std::string input, std::size_t chunk = 1 << 20)
      : input_(std::move(input)), chunk_(chunk ? chunk : 1) {}
  base::Result<IoResult> TryRead(char* p, std::size_t n) override;
  base::Result<IoResult> TryWrite(const char* p, std::size_t n) override;
  base::net::Socket Fd() const override { return base::net::kNoSocket; }
  void Shutdown() override {}
  // What was written so far; the caller keeps the transport alive.
  const std::string& Output() const { return output_; }

 private:
  std::string input_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  std::string output_;
};

}  // namespace ombix::wsclient

#include "wsclient/conn.h"

#include <cstring>

#include "base/mutex.h"
#include "base/clock.h"
#include "wsclient/frame.h"

namespace ombix::wsclient {
namespace {

// A write buffer grown for a larger frame is let go afterwards.
constexpr std::size_t kKeepWriteBuffer = (1u << 20) + 64;

base::Error closeError(int code, std::string reason) {
  std::string text = fmt::format("connection closed ({}): {}", code, reason);
  return base::Error::Typed(std::move(text), CloseError{code, std::move(reason)});
}

}  // namespace

base::SteadyClock::time_point WriteDeadline(std::size_t size, base::SteadyClock::time_point now) {
  return now + std::chrono::seconds(20) + std::chrono::seconds(size / 16384);
}

Conn::Conn(std::unique_ptr<Stream> c) : c_(std::move(c)) {}

void Conn::SetIdleTimeout(base::Duration idle) { idle_.store(idle.count(), std::memory_order_relaxed); }

base::Status Conn::Close() {
  if (!c_->Close()) {
    return base::Error::WithCause("close: use of closed network connection", base::ErrClosed);
  }
  return base::Ok();
}

base::Status Conn::WriteText(std::string_view data) { return writeFrame(kText, data); }

base::Status Conn::Ping() { return writeFrame(kPing, {}); }

base::Status Conn::writeFrame(std::uint8_t opcode, std::string_view payload) {
  base::MutexLock l(wmu_);
  if (writeErr_) return *writeErr_;
  std::uint8_t key[4];
  base::Random::Secure().Fill(key);
  wbuf_.clear();
  AppendClientFrame(wbuf_, opcode, payload, key);
  auto st = c_->Write(wbuf_, WriteDeadline(payload.size()), nullptr);
  if (wbuf_.capacity() > kKeepWriteBuffer) std::string().swap(wbuf_);
  // Part of the frame may be on the wire: nothing may follow it.
  if (!st.has_value()) writeErr_ = st.error();
  return st;
}

base::Result<std::string> Conn::ReadText(const base::ContextPtr& ctx) {
  base::MutexLock l(rmu_);
  if (readErr_) return *readErr_;
  if (ctx && ctx->IsDone()) return base::Error::Wrap("read", *ctx->Err());
  Stream::CancelScope scope(*c_, ctx);
  auto msg = readMessage(ctx);
  if (!msg.has_value()) readErr_ = msg.error();
  return msg;
}

base::Result<std::string> Conn::readMessage(const base::ContextPtr& ctx) {
  std::string msg;
  for (;;) {
    Deadline d;
    if (auto idle = idle_.load(std::memory_order_relaxed); idle > 0) {
      d = base::SteadyClock::now() + base::Duration(idle);
    }
    auto read = [&](void* p, std::size_t n) { return c_->ReadFull(static_cast<char*>(p), n, d, ctx, true); };

    std::uint8_t h[2];
    // The end of the stream between messages is a plain EOF; inside one it is unexpected.
    TRY(c_->ReadFull(reinterpret_cast<char*>(h), 2, d, ctx, !msg.empty()));
    bool fin = h[0] & 0x80;
    std::uint8_t opcode = h[0] & 0x0f;
    bool masked = h[1] & 0x80;
    std::uint64_t len = h[1] & 0x7f;
    // Only a client masks its frames; a masked one from the server fails
    // the connection, before anything more of it is read.
    if (masked) return base::Error("masked frame from the server");
    if (len == 126) {
      std::uint8_t b[2];
      TRY(read(b, 2));
      len = (std::uint64_t(b[0]) << 8) | b[1];
    } else if (len == 127) {
      std::uint8_t b[8];
      TRY(read(b, 8));
      len = 0;
      for (std::uint8_t x : b) len = (len << 8) | x;
    }
    if (len > kMaxMessage) return base::Error("frame too large");
    std::size_t n = static_cast<std::size_t>(len);

    if (opcode == kContinuation || opcode == kText) {
      // Checked before the payload is read, so that no more than the limit is ever held.
      if (msg.size() + n > kMaxMessage) return base::Error("message too large");
      std::size_t at = msg.size();
      msg.resize(at + n);
      TRY(read(msg.data() + at, n));
      if (fin) return msg;
      continue;
    }
    if (opcode == kBinary) return base::Error("binary messages are not used");

    std::string payload(n, '\0');
    TRY(read(payload.data(), n));
    if (opcode == kClose) {
      int code = 1005;
      std::string reason;
      if (n >= 2) {
        code = (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
        reason = payload.substr(2);
      }
      // The answer is a courtesy; the close is the news either way.
      (void)writeFrame(kClose, payload);
      return closeError(code, std::move(reason));
    }
    if (opcode == kPing) {
      TRY(writeFrame(kPong, payload));
      continue;
    }
    // Pongs and reserved opcodes are skipped.
  }
}

}  // namespace ombix::wsclient

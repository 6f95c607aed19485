// WebSocket framing (RFC 6455) as the client writes it: one frame per
// message with FIN set, the shortest length form, always masked. Pure; safe
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombix::wsclient {

// The largest frame, and the largest message, that the reader accepts.
inline constexpr std::uint64_t kMaxMessage = 4u << 20;

enum Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// Appends a final frame of opcode carrying payload masked with key.
void AppendClientFrame(std::string& out, std::uint8_t opcode, std::string_view payload, const std::uint8_t key[4]);

// XORs byte i of p with key[i % 4]; masking and unmasking alike.
void MaskBytes(char* p, std::size_t n, const std::uint8_t key[4]);

}  // namespace ombix::wsclient

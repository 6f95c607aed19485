#include "wsclient/frame.h"

#include <cstring>

namespace ombix::wsclient {

void MaskBytes(char* p, std::size_t n, const std::uint8_t key[4]) {
  // Eight bytes at a time: the key repeats every four bytes, so a word of
  // two keys lines up with every word that starts at a multiple of four.
  std::uint64_t k8;
  std::uint8_t kk[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  std::memcpy(&k8, kk, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k8;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
}

void AppendClientFrame(std::string& out, std::uint8_t opcode, std::string_view payload, const std::uint8_t key[4]) {
  std::size_t n = payload.size();
  std::uint8_t head[14];
  std::size_t h = 0;
  head[h++] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0f));
  if (n < 126) {
    head[h++] = static_cast<std::uint8_t>(0x80 | n);
  } else if (n <= 0xffff) {
    head[h++] = 0x80 | 126;
    head[h++] = static_cast<std::uint8_t>(n >> 8);
    head[h++] = static_cast<std::uint8_t>(n);
  } else {
    head[h++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) head[h++] = static_cast<std::uint8_t>(std::uint64_t(n) >> shift);
  }
  std::memcpy(head + h, key, 4);
  h += 4;
  std::size_t start = out.size();
  out.resize(start + h + n);
  std::memcpy(out.data() + start, head, h);
  if (n) std::memcpy(out.data() + start + h, payload.data(), n);
  MaskBytes(out.data() + start + h, n, key);
}

}  // namespace ombix::wsclient

// Feeds arbitrary bytes to the WebSocket client as a server's stream: the
// frame reader, and with the first byte's low bit set the upgrade answer
// before it. Nothing may crash, no message may exceed the limit, and the
// reader must stop at its first error.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "wsclient/conn.h"
#include "wsclient/frame.h"
#include "wsclient/http.h"
#include "wsclient/stream.h"
#include "wsclient/transport.h"

using namespace ombix::wsclient;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool withHead = data[0] & 1;
  // Pieces of 1 to 128 bytes exercise reads that stop anywhere.
  std::size_t chunk = (data[0] >> 1) + 1;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto made = Stream::New();
  if (!made.has_value()) std::abort();
  std::unique_ptr<Stream> s = std::move(*made);
  s->SetTransport(std::make_unique<MemoryTransport>(std::move(input), chunk));
  if (withHead) {
    auto head = ReadResponseHead(*s, std::nullopt, nullptr);
    if (!head.has_value() || head->code != 101) return 0;
  }
  Conn conn(std::move(s));
  for (int i = 0; i < 64; ++i) {
    auto m = conn.ReadText();
    if (!m.has_value()) {
      // The first error stays.
      auto again = conn.ReadText();
      if (again.has_value() || again.error().Text() != m.error().Text()) std::abort();
      break;
    }
    if (m->size() > kMaxMessage) std::abort();
  }
  return 0;
}

// Feeds arbitrary bytes to the reader of "approvals.json", which the agent
// host writes and the kx command shows on the user's terminal. Nothing may
// crash, and every text of a waiting question must come out in a printable
// form that holds no control character, is valid UTF-8 and stays as it is
// when made printable again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "cmd/kxstate.h"
#include "cmd/printable.h"

namespace {

void checkShown(std::string_view text) {
  std::string shown = ombix::cmd::Printable(text);
  if (!ombix::base::ValidUTF8(shown)) std::abort();
  for (unsigned char c : shown) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  if (ombix::cmd::Printable(shown) != shown) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto a = ombix::cmd::parseApprovals(text);
  if (!a) return 0;
  for (const auto& [id, q] : a->Waiting()) {
    if (a->Answered.contains(id)) std::abort();
    checkShown(id);
    checkShown(q.Tool);
    checkShown(q.Cwd);
    checkShown(q.Command);
    checkShown(q.Call);
  }
  return 0;
}

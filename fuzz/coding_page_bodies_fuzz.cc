// Feeds arbitrary bytes to the readers of what the Coding tools page gets in
// a request body (an action, a site choice) and to the reader of the tools a
// site switch sets up again. What they accept keeps its promises: a body
// longer than the page reads is never an action; every tool named for a
// re-key is one the setup tool knows.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "coding/page.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)ombix::coding::readAction(body);
  (void)ombix::coding::readSiteRequest(body);
  if (auto ids = ombix::coding::keyOursIDs(body)) {
    for (const auto& id : *ids) {
      if (!ombix::coding::isToolID(id)) std::abort();
    }
  }
  return 0;
}

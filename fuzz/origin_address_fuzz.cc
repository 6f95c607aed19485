// Feeds arbitrary text to the readers of site and relay addresses: a site
// that Normalize accepts is its own canonical form, and a relay that
// CheckRelay accepts (against the first line as the site) is accepted again
// unchanged. stem always ends.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "origin/origin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  std::string_view first = nl == std::string_view::npos ? text : text.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  if (auto site = ombix::origin::Normalize(first)) {
    auto again = ombix::origin::Normalize(*site);
    if (!again || *again != *site) std::abort();
    if (site->rfind("https://", 0) != 0 && site->rfind("http://", 0) != 0) std::abort();
    auto relay = ombix::origin::CheckRelay(*site, rest);
    if (relay) {
      auto relayAgain = ombix::origin::CheckRelay(*site, *relay);
      if (!relayAgain || *relayAgain != *relay) std::abort();
    }
    (void)ombix::origin::CheckRelay(*site, ombix::origin::RelayFor(*site));
  }
  (void)ombix::origin::CheckRelay(first, rest);
  (void)ombix::origin::IsTrusted(text);
  (void)ombix::origin::Host(text);
  std::string s = ombix::origin::stem(text);
  if (s.size() > text.size()) std::abort();
  return 0;
}

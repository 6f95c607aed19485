// Feeds arbitrary bytes to the readers of the site's sign-in answers: the
// token, the device authorization and the OAuth error. What they accept
// keeps its promises: a token has an access token of a known type, a device
// code its three texts, an expiry of 1 s to 30 minutes and a pause of at
// least 1 s; an OAuth error a non-empty code.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "signin/signin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto t = ombix::signin::parseToken(body)) {
    if (t->AccessToken.empty()) std::abort();
    if (!t->TokenType.empty() && !ombix::base::EqualFoldASCII(t->TokenType, "bearer")) std::abort();
  }
  if (auto d = ombix::signin::parseDeviceCode(body)) {
    if (d->Code.empty() || d->UserCode.empty() || d->VerificationURI.empty()) std::abort();
    if (d->ExpiresIn < 1 || d->ExpiresIn > 1800 || d->Interval < 1) std::abort();
  }
  if (auto e = ombix::signin::ParseOAuthError(body)) {
    if (e->Code.empty()) std::abort();
    if (e->Text().rfind(e->Code, 0) != 0) std::abort();
  }
  return 0;
}

/*
 * Encodes raw key bytes and file digests as text with OpenSSL, for use in tests.
 */
#include "models/library_testutil.h"

#include <openssl/evp.h>

#include "base/text.h"

namespace ombix::models::testing {

std::string KeyText(std::string_view pub) {
  // EVP_EncodeBlock ends its text with a zero byte, hence the + 1: 32 bytes need 4 * 11 + 1 = 45,
  // and the resize to n = 44 cuts the zero off.
  std::string out(4 * ((pub.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(pub.data()),
                          static_cast<int>(pub.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(d), n));
}

}  // namespace ombix::models::testing

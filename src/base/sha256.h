// SHA-256 over pieces (OpenSSL), for everything the program hashes while it
// reads or writes: downloads, library files, delta packs. One task at a time.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/text.h"

namespace ombix::base {

class Sha256 {
 public:
  using Digest = std::array<unsigned char, 32>;

  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  Digest Final() {
    Digest d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), d.data(), &len);
    return d;
  }
  // Final in lower-case hexadecimal.
  std::string Hex() {
    Digest d = Final();
    return HexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace ombix::base

// SHA-256 over pieces, for the files the package writes and reads. One task.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "kxdelta/kxdelta.h"

namespace ombix::kxdelta {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  Hash Final() {
    Hash h{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), h.data(), &len);
    return h;
  }
  // Final in lower-case hexadecimal.
  std::string Hex() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : Final()) {
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace ombix::kxdelta

// A throwaway Ed25519 key pair for tests that publish signed files.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace ombix::testing {

class EdSigner {
 public:
  EdSigner();
  std::string Pub() const;                         // 32 raw bytes
  std::string PubText() const;                     // the 44 Base64 characters a build carries
  std::string Sign(std::string_view data) const;  // Base64 of the signature

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace ombix::testing

/*
 * Makes a fresh Ed25519 key pair for each object and gives out its public key, raw or as Base64,
 * and Base64 signatures that verify against it.
 */
#include "edsigner.h"

namespace ombix::testing {

EdSigner::EdSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}

std::string EdSigner::Pub() const {
  std::string out(32, '\0');
  std::size_t n = out.size();
  EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &n);
  return out;
}

std::string EdSigner::PubText() const {
  std::string raw = Pub();
  // 32 bytes encode to 44 characters, and EVP_EncodeBlock also writes a closing NUL, hence 45; the
  // resize drops it.
  std::string out(45, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                            static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string EdSigner::Sign(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 hashes internally, so no digest may be named, and the data must go through the
  // one-shot EVP_DigestSign.
  EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
  unsigned char sig[64];
  std::size_t n = sizeof sig;
  EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string out(89, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), sig, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace ombix::testing

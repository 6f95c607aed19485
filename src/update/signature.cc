/*
 * Turns Base64 text into bytes under strict rules and checks Ed25519 signatures through OpenSSL's
 * EVP interface. Key text goes through ParseKey first, and the 32 raw bytes it returns are what
 * Verify takes as its key. Verify decodes the signature text itself with the same decoder, so one
 * set of text rules covers both. Nothing is kept between calls.
 */
#include "update/signature.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "base/text.h"
#include "update/errors.h"

namespace ombix::update {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

// The value of a Base64 character, or -1.
int sextet(char c) {
  // The ranges join without a gap: 'Z' gives 25, 'a' 26, 'z' 51, '0' 52 and '9' 61.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // '=' ends up here too, so padding outside its proper place is refused like a foreign character.
  return -1;
}

}  // namespace

// OpenSSL's EVP_DecodeBlock accepts white space and stray padding and does
// not say how many bytes the padding removed, so the decoder is our own.
std::optional<std::string> DecodeBase64(std::string_view text) {
  // Line breaks go first, so that the length check and the groups of four count only the remaining
  // characters.
  std::string chars;
  chars.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') chars.push_back(c);
  }
  if (chars.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (std::size_t i = 0; i < chars.size(); i += 4) {
    bool last = i + 4 == chars.size();
    int pad = 0;
    // "Zg==" gives 2 and "Zm8=" gives 1. "Z===" also gives 2, and its '=' at index 1 then fails in
    // sextet.
    if (last && chars[i + 3] == '=') pad = chars[i + 2] == '=' ? 2 : 1;
    std::array<int, 4> v{};
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = sextet(chars[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    // Padded places stay 0. "Zm9v" has the values 25, 38, 61 and 47, which pack to 0x666f6f, the
    // bytes of "foo".
    std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                         (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // A non-zero unused bit would let two texts stand for the same bytes.
    if ((pad == 1 && (bits & 0xff) != 0) || (pad == 2 && (bits & 0xffff) != 0)) return std::nullopt;
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

base::Result<std::string> ParseKey(std::string_view text) {
  std::string t = base::TrimSpace(text);
  // Must come before decoding: the decoder accepts empty text as zero bytes, which would then be
  // reported as malformed.
  if (t.empty()) return ErrNoUpdateKey;
  auto key = DecodeBase64(t);
  if (!key || key->size() != kKeySize) return base::Error("the update key is malformed");
  return *key;
}

base::Status Verify(std::string_view data, std::string_view signature, std::string_view key) {
  if (key.size() != kKeySize) return ErrBadSignature;
  auto sig = DecodeBase64(base::TrimSpace(signature));
  if (!sig || sig->size() != kSignatureSize) return ErrBadSignature;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      &EVP_PKEY_free);
  if (!pkey) return ErrBadSignature;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md) return ErrBadSignature;
  // Pure Ed25519: no digest, no context string.
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return ErrBadSignature;
  // An empty view may carry a null pointer, so a real address is passed along with length 0.
  static const unsigned char kNothing = 0;
  const unsigned char* tbs = data.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(data.data());
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(), tbs,
                            data.size());
  // OpenSSL reports a mismatch as 0 and other failures possibly as a negative number, so only 1
  // counts as success.
  if (ok != 1) return ErrBadSignature;
  return base::Ok();
}

}  // namespace ombix::update

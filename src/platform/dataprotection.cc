/*
 * Seals bytes with AES-256-GCM under a key read from a file at each call. Protect takes its key
 * from keyFor, which makes the file when it is missing, and passes it to seal; Unprotect uses
 * readKey alone and then open. A sealed value is 32 bytes longer than its plain text: 4 for the
 * mark, 12 for the nonce and 16 for the tag.
 */
#include "platform/dataprotection.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "base/clock.h"
#include "base/files.h"

namespace ombix::platform {
namespace {

using base::Error;

// A sealed value: the mark, a fresh nonce, the cipher text and the tag. The
// mark is also the additional data, so that a value of another form is
// refused rather than misread.
constexpr std::string_view kMark = "ODP1";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// One error for each refusal in open, so a wrong key, a changed byte and a short input look alike
// to the caller.
const Error& invalidData() {
  static const Error e("the data is invalid");
  return e;
}

// "/a/k.key" gives "/a", "/k.key" gives "/", and a bare "k.key" gives ".".
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Result<std::string> readKey(const std::string& path) {
  auto key = base::ReadFileLimited(path, 4096);
  if (!key.has_value()) {
    if (base::Is(key.error(), base::ErrNotFound)) {
      // The not-found error stays on as the cause, because keyFor tests for it with base::Is to
      // decide whether to make a key.
      return Error::WithCause("the protection key " + path + " does not exist", key.error());
    }
    return key.error();
  }
  // Not a not-found error, so keyFor returns it and leaves the file alone; a new key would make
  // values sealed under the old one impossible to open.
  if (key->size() != kKeySize) return Error("the protection key " + path + " is damaged");
  return key;
}

// The key, made first when there is none. A new key is written whole under a
// name of its own and then linked to the key file's name, which fails when
// another process was first; then its key is the one used.
base::Result<std::string> keyFor(const std::string& path) {
  auto key = readKey(path);
  if (key.has_value() || !base::Is(key.error(), base::ErrNotFound)) return key;
  TRY(base::MakePrivateDirs(parentOf(path)));
  std::string fresh(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) != 1) {
    return Error("no random bytes for the protection key");
  }
  // The random suffix keeps processes that start together from writing to the same temporary file.
  std::string tmp = path + ".new-" + base::Random::Secure().Hex(8);
  TRY(base::WritePrivate(tmp, fresh, base::Sync::kYes));
  TRY(base::PlaceNew(tmp, path));
  // Read back rather than returning fresh, since the file may hold the key of another process.
  return readKey(path);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

base::Result<std::string> seal(const std::string& key, std::string_view plain) {
  std::string out(kMark);
  out.resize(kMark.size() + kNonceSize);
  // Points into out, which must not be resized before the cipher has taken the nonce.
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + kMark.size());
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return Error("no random bytes for the nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  std::string body(plain.size() + kTagSize, '\0');
  auto* b = reinterpret_cast<unsigned char*>(body.data());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The order matters: cipher, nonce length, key and nonce, then the mark with a null output,
  // which makes it authenticated but not encrypted, and the plain text last.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kMark.data()),
                        static_cast<int>(kMark.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), b, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return Error("the data could not be protected");
  }
  // Kept apart because the final call overwrites n. For "value", total is 5, the final call adds
  // 0, the tag goes to b + 5, and the result is 16 + 21 = 37 bytes.
  int total = n;
  if (EVP_EncryptFinal_ex(ctx.get(), b + total, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), b + total + n) != 1) {
    return Error("the data could not be protected");
  }
  total += n;
  body.resize(static_cast<std::size_t>(total) + kTagSize);
  return out + body;
}

base::Result<std::string> open(const std::string& key, std::string_view sealed) {
  // The size check comes first so that the subtractions below cannot wrap. A sealed empty value
  // has exactly 32 bytes and passes.
  if (sealed.size() < kMark.size() + kNonceSize + kTagSize || sealed.substr(0, kMark.size()) != kMark) {
    return invalidData();
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kMark.size());
  std::string_view body = sealed.substr(kMark.size() + kNonceSize);
  std::string_view cipher = body.substr(0, body.size() - kTagSize);
  std::string tag(body.substr(cipher.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain(cipher.size() + 16, '\0');
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kMark.data()),
                        static_cast<int>(kMark.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), p, &n, reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) != 1) {
    return invalidData();
  }
  int total = n;
  // The tag must be set before the final call, which compares it. Until that succeeds the
  // decrypted bytes are unverified, so a failure returns none of them.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), p + total, &n) != 1) {
    return invalidData();
  }
  plain.resize(static_cast<std::size_t>(total + n));
  return plain;
}

}  // namespace

base::Result<std::string> KeyFileProtection::Protect(std::string_view plain) {
  std::string key = TRY(keyFor(keyFile_));
  return seal(key, plain);
}

base::Result<std::string> KeyFileProtection::Unprotect(std::string_view sealed) {
  std::string key = TRY(readKey(keyFile_));
  return open(key, sealed);
}

}  // namespace ombix::platform

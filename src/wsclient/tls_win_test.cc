/*
 * Builds a client configuration with no added roots and checks that the DER bytes of each system
 * root turn up in its OpenSSL store.
 */
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/rootcerts.h"
#include "wsclient/tls.h"

namespace ombix::wsclient {
namespace {

// OpenSSL's default locations mean nothing on Windows: the client's trust
// must come from the system's certificate store.
TEST(TlsConfigWin, TrustsEveryRootOfTheSystemStore) {
  auto roots = platform::SystemRootCertificates();
  ASSERT_FALSE(roots.empty());
  auto config = TlsConfig::New("");
  ASSERT_TRUE(config.has_value()) << config.error().Text();

  std::set<std::string> trusted;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store((*config)->ctx()));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    // A store object can also be a revocation list, for which the getter returns null.
    if (!cert) continue;
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, so each pass frees it; the set holds
    // its own copy.
    int n = i2d_X509(cert, &der);
    if (n > 0) trusted.emplace(reinterpret_cast<const char*>(der), n);
    OPENSSL_free(der);
  }
  for (const std::string& der : roots) EXPECT_TRUE(trusted.count(der)) << "a system root the client does not trust";
}

}  // namespace
}  // namespace ombix::wsclient

/*
 * Checks SystemRootCertificates in two steps. Each string returned must parse as exactly one
 * certificate; then a known root, taken from the host's PEM bundle, must be among them byte for
 * byte. Without the bundle, or without that root in it, the second step is skipped, but the first
 * has already run.
 */
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/rootcerts.h"

namespace ombix::platform {
namespace {

// Under Wine the system store's roots are the host's bundle (drive Z: is the
// host's root folder), so a root that the bundle holds must come back.
constexpr const char* kHostBundle = "Z:\\etc\\ssl\\certs\\ca-certificates.crt";
constexpr const char* kKnownRoot = "ISRG Root X1";

// With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free; a failed encoding
// gives an empty string.
std::string derOf(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<const char*>(der), n > 0 ? n : 0);
  OPENSSL_free(der);
  return out;
}

std::string commonName(X509* cert) {
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

TEST(SystemRootCertificatesWin, GivesTheStoresRootsAsCertificates) {
  auto roots = SystemRootCertificates();
  ASSERT_FALSE(roots.empty());
  for (const std::string& der : roots) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(cert, nullptr) << "a root that is no certificate";
    // d2i_X509 moves p past what it has read, so p at the end of the string means no stray bytes
    // follow the certificate.
    EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der.data()) + der.size()) << commonName(cert);
    X509_free(cert);
  }

  auto bundle = base::ReadFile(kHostBundle);
  if (!bundle) GTEST_SKIP() << "no host bundle to compare with: " << bundle.error().Text();
  std::string known;
  BIO* in = BIO_new_mem_buf(bundle->data(), static_cast<int>(bundle->size()));
  // Reading stops at the first null, which comes at the end of the bundle or at an entry that does
  // not parse.
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    if (commonName(cert) == kKnownRoot) known = derOf(cert);
    X509_free(cert);
  }
  BIO_free(in);
  if (known.empty()) GTEST_SKIP() << "the host bundle holds no " << kKnownRoot;
  EXPECT_NE(std::find(roots.begin(), roots.end(), known), roots.end()) << kKnownRoot << " is not among the roots";
}

}  // namespace
}  // namespace ombix::platform

/*
 * Copies the DER bytes of the X.509 certificates in the ROOT store into strings that outlive the
 * store.
 */
#include <windows.h>
#include <wincrypt.h>

#include "platform/rootcerts.h"

namespace ombix::platform {

std::vector<std::string> SystemRootCertificates() {
  std::vector<std::string> out;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return out;
  PCCERT_CONTEXT cert = nullptr;
  // Each call frees the context passed in, so none is left to free when the loop ends.
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (cert->dwCertEncodingType & X509_ASN_ENCODING) {
      out.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    }
  }
  ::CertCloseStore(store, 0);
  return out;
}

}  // namespace ombix::platform

// The platform's library site for the end-to-end tests and the benchmark:
// the update site's nginx over TLS serving "/models/" and "/materials/",
// with a publisher's Ed25519 key made by the openssl command and manifests
// signed by it ("openssl pkeyutl -sign -rawin") as the platform signs them.
// Used by one test thread.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "site.h"
#include "update/http_fetcher.h"

namespace ombix::testing {

class LibrarySite {
 public:
  // front: extra location blocks of the TLS server (see UpdateSite).
  static base::Result<std::unique_ptr<LibrarySite>> Start(const std::string& front = "");

  UpdateSite& Site() { return *site_; }
  // The public key as the build holds it (44 characters of Base64).
  const std::string& KeyText() const { return keyText_; }
  // An HTTPS-only fetcher that trusts the site's CA.
  update::Fetcher Fetcher() const;

  // Writes name (under the served folder) and, beside it, name + ".sig"
  // signed by the publisher's key.
  base::Status PutSigned(const std::string& name, const std::string& data) const;
  // A signature over data as the publisher makes it.
  base::Result<std::string> SignatureOf(const std::string& data) const;

  // Stops nginx: the site is unreachable from now on.
  void Stop() { site_.reset(); }

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<UpdateSite> site_;
  std::string caFile_, keyFile_, keyText_;
};

}  // namespace ombix::testing

// The helper's own releases on a throwaway site, as the switch suites of the
// Linux program and of the Windows program under Wine use it: nginx over TLS
// (UpdateSite) serving signed releases under the relay's host
// ("/cad-relay/helper/") and passing the relay's WebSocket ("/cad-relay/ws")
// to the test relay, and the system's CA bundle with the site's test CA
// added, which a program started through Trusted() sees in place of the
// system's own (a private mount namespace: root only). Used by one test
// thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "site.h"

namespace ombix::testing {

class ReleaseSite {
 public:
  // relayPort: the test relay's WebSocket port; more: further location
  // blocks of the TLS server; host: the name that addresses the site
  // ("127.0.0.1", or "localhost" for a client that checks DNS names only);
  // dir: a folder of the test's for the bundle and the signing's files.
  static base::Result<std::unique_ptr<ReleaseSite>> Start(int relayPort, const std::string& more,
                                                          const std::string& host, const std::string& dir);

  UpdateSite& Site() const { return *site_; }
  // "https://<host>:<port>" + path.
  std::string URL(const std::string& path) const;
  // The relay's address through the site.
  std::string RelayAddress() const;
  // The system bundle with the test CA, 0644.
  const std::string& Bundle() const { return bundle_; }

  // Publishes version as the latest release: zip as
  // helper/ombix-app-<version>.zip and the manifest naming it for
  // "windows-amd64" (with the "components" members given, when any),
  // signed with the Ed25519 key in keyFile (PEM) by the openssl CLI.
  base::Status Publish(const std::string& version, const std::string& zip, const std::string& keyFile,
                       const std::string& components = "") const;

  // argv inside a mount namespace of its own whose system bundle is
  // Bundle(); what it starts inherits the namespace.
  std::vector<std::string> Trusted(const std::vector<std::string>& argv) const;

 private:
  ReleaseSite() = default;
  std::unique_ptr<UpdateSite> site_;
  std::string host_, dir_, bundle_;
};

}  // namespace ombix::testing

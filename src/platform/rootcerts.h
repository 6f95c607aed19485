// The certificate authorities this computer trusts for servers, as far as
// TLS code of our own (OpenSSL) does not find them itself. Safe from any
// thread.
#pragma once

#include <string>
#include <vector>

namespace ombix::platform {

// DER encodings of the trusted root certificates that OpenSSL's default
// locations do not hold. On Linux those locations are the system's own
// store, so the list is empty; on Windows the roots live in the system
// certificate store ("ROOT", the current user's view, which includes the
// computer's), and are all returned. Certificates the store cannot give
// back are left out.
std::vector<std::string> SystemRootCertificates();

}  // namespace ombix::platform

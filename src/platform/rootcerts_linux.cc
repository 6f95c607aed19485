#include "platform/rootcerts.h"

namespace ombix::platform {

// OpenSSL's default paths (or SSL_CERT_FILE / SSL_CERT_DIR) are the system's
// store here.
std::vector<std::string> SystemRootCertificates() { return {}; }

}  // namespace ombix::platform

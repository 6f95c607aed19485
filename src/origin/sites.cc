// The sites this program knows and the hosts it trusts, in one place: the
// only file that names them. No site may end in ".app", ".exe" or ".zip":
// a download name loses those endings before its host is read.
#include "origin/origin.h"

namespace ombix::origin {

const char kOmbixSite[] = "https://ombix.com";
const char kDelvoranSite[] = "https://chat.delvoran.com";

std::vector<std::string> builtInTrustedHosts() { return {"ombix.com", "chat.delvoran.com", "relay.delvoran.com"}; }

std::string_view extraTrustedHosts() { return OMBIX_EXTRA_TRUSTED_HOSTS; }

}  // namespace ombix::origin

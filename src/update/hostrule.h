// The rule that pins every download address named in a signed manifest to
// the update host: an address is either on the update host already or is
// moved into the update base's folder by its file name. Pure; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ombix::update {

// The address to fetch instead of address, or an error when address may not
// be fetched from base (the update base, e.g. "https://host/helper/").
// Percent-escapes in the path are decoded before its file name and folder
// are judged, so an escaped ".." or "\" is seen for what it is.
base::Result<std::string> onUpdateHost(std::string_view base, std::string_view address);

}  // namespace ombix::update

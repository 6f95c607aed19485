#include "update/signature.h"

// Set by the build from the cache variable OMBIX_UPDATE_KEY, which the
// configure step has already checked for the 44-character Base64 form.
#ifndef OMBIX_UPDATE_KEY
#define OMBIX_UPDATE_KEY ""
#endif

namespace ombix::update {

std::string_view updateKey() { return OMBIX_UPDATE_KEY; }

}  // namespace ombix::update

// The one unit that names the build: a test build compiles it again with
// OMBIX_BUILD_VERSION and OMBIX_BUILD_UPDATE_KEY and links it into its own
// program, in place of the library's copy.
#include "ombix/version.h"

#ifndef OMBIX_BUILD_VERSION
#define OMBIX_BUILD_VERSION OMBIX_DEFAULT_VERSION
#endif
#ifndef OMBIX_BUILD_UPDATE_KEY
#define OMBIX_BUILD_UPDATE_KEY OMBIX_DEFAULT_UPDATE_KEY
#endif

namespace ombix {

const char* const kVersion = OMBIX_BUILD_VERSION;

const char* BuildUpdateKey() { return OMBIX_BUILD_UPDATE_KEY; }

}  // namespace ombix

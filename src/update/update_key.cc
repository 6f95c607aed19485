/*
 * Forwards updateKey to the build's configured key text, still undecoded.
 */
#include "ombix/version.h"
#include "update/signature.h"

namespace ombix::update {

std::string_view updateKey() { return BuildUpdateKey(); }

}  // namespace ombix::update

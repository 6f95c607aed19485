/*
 * Defines the sentinel that marks a name as already taken.
 */
#include "base/fileio.h"

namespace ombix::base {

const Error ErrExists = Error::Sentinel("already exists");

}  // namespace ombix::base

/*
 * Defines the sentinel errors against which secret store failures are compared.
 */
#include "store/secrets.h"

namespace ombix::store {

const base::Error ErrNotFound = base::Error::Sentinel("secret not found");
const base::Error ErrInvalidName = base::Error::Sentinel("invalid secret name");

}  // namespace ombix::store

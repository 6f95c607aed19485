/*
 * Defines the error for a desktop without a display.
 */
#include "platform/dialogs.h"

namespace ombix::platform {

const base::Error ErrNoDisplay = base::Error::Sentinel("no display to show a dialog on");

}  // namespace ombix::platform

/*
 * Makes the tasklist program the default process list, started through the default Processes.
 */
#include "platform/tasklist.h"

namespace ombix::platform {

ProcessList& ProcessList::Default() {
  static TasklistProcessList list;
  return list;
}

}  // namespace ombix::platform

/*
 * Trims the heaps through malloc_trim under glibc and does nothing with another C library.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace ombix::platform {

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace ombix::platform

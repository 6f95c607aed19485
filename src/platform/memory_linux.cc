#include "platform/memory.h"

#include <malloc.h>

namespace ombix::platform {

void TuneAllocator() {
#if defined(__GLIBC__)
  // A fixed threshold also ends the C library's habit of raising it after
  // each large free, which would leave megabytes in a thread's heap where
  // trimming never reaches.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  // Each heap of the C library's own for threads reserves 64 MiB of address
  // space; by default it makes up to eight per processor. A few serve a
  // program whose threads mostly wait, and leave room under an address-space
  // limit for what the threads really need.
  ::mallopt(M_ARENA_MAX, 4);
#endif
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace ombix::platform

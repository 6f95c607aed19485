#include <windows.h>

#include "platform/memory.h"

namespace ombix::platform {

// The system's heap already serves large blocks from the system directly
// and keeps its own low-fragmentation lists: nothing to tune.
void TuneAllocator() {}

void ReturnFreeMemory() {
  HANDLE heaps[64];
  DWORD n = ::GetProcessHeaps(64, heaps);
  for (DWORD i = 0; i < n && i < 64; ++i) ::HeapCompact(heaps[i], 0);
}

}  // namespace ombix::platform

// The allocator's free memory given back to the system. The C library keeps
// what a burst of short-lived connections or large lines freed; calling this
// once the burst is over returns it. Safe from any thread; takes a moment on
// a large heap, so not for every allocation's sake.
#pragma once

namespace ombix::platform {

void ReturnFreeMemory();

}  // namespace ombix::platform

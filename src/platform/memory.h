// The allocator's free memory given back to the system. The C library keeps
// what a burst of short-lived connections or large lines freed: small blocks
// in its heaps, and large ones too once it has raised its own threshold for
// them. Safe from any thread.
#pragma once

namespace ombix::platform {

// Blocks of 256 KiB and more (long lines) are taken from the system on their
// own and given back as soon as they are freed, however many came before;
// threads share a few heaps rather than one each. Called once, early in main.
void TuneAllocator();

// Gives back what the heaps hold free; takes a moment on a large heap, so
// for the end of a burst, not for every allocation's sake.
void ReturnFreeMemory();

}  // namespace ombix::platform

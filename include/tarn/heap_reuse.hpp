// How the process's allocator serves the large arrays of whole-card plans.
#pragma once

namespace tarn {

// Serves blocks of up to 32 MiB from the allocator's heap and keeps freed heap memory for
// reuse, for the rest of the process.
//
// By default the C library gives every block above 128 KiB pages of its own and hands them
// back to the system when the block is freed. Planning, verifying and lowering a whole-card
// schedule builds and drops hundreds of thousands of such arrays (per-tile programs,
// per-phase command blocks, working arrays), so the system zeroes the same memory again
// and again; on a virtual machine that costs more than the work (a 24-block encoder stack
// lowers in about 4 s instead of 6). Served from the heap, a freed array's memory is
// written again without a fault, and with large pages enabled for the allocator the heap
// grows in large pages.
//
// The price is that the process keeps the memory of its largest plan until it exits. It
// changes every allocation of the process, so a program calls it once, at start (the tarn
// command does); a library using tarn leaves the choice to its program. Returns false,
// changing nothing, where the C library has no such setting.
bool keep_large_blocks_on_the_heap() noexcept;

}  // namespace tarn

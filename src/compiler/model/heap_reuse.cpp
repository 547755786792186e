#include "tarn/heap_reuse.hpp"

#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarn {

bool keep_large_blocks_on_the_heap() noexcept {
#if defined(__GLIBC__)
    // 32 MiB is the largest threshold the allocator accepts; larger blocks (a few whole-plan
    // arrays) keep their own pages. The trim threshold is an int: its largest value keeps
    // the heap from shrinking in practice.
    constexpr int MMAP_THRESHOLD = 32 << 20;
    return mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD) == 1 && mallopt(M_TRIM_THRESHOLD, INT_MAX) == 1;
#else
    return false;
#endif
}

}  // namespace tarn

// Fresh memory that a planner or the lowering is about to fill completely.
//
// Whole-card plans write hundreds of megabytes into freshly reserved arrays. Faulting that
// memory in one page at a time costs more than writing it on machines where a page fault
// is expensive (virtual machines above all), so large arrays are faulted in with one call
// and the largest are offered huge pages. Both are hints: where the system lacks them,
// nothing changes but the speed, and the contents of the memory are never touched.
#pragma once

#include <cstddef>
#include <vector>

namespace tarn::detail {

// Offers the whole huge pages inside [data, data + bytes) huge pages, for a large buffer
// that will be written soon but perhaps not in full (a parser's working arrays), where
// faulting it in at once would make resident what is never used.
void offer_huge_pages(const void* data, std::size_t bytes) noexcept;

// Hints that [data, data + bytes) is about to be written in full. Only whole pages inside
// the range are affected, so a range that shares pages with other objects is safe.
void prepare_for_writing(const void* data, std::size_t bytes) noexcept;

// Reserves room for `count` elements and prepares the reserved memory for writing. Use it
// only where `count` is what will be written, since prepared memory is resident memory.
template <class T>
void reserve_for_writing(std::vector<T>& values, std::size_t count) {
    values.reserve(count);
    prepare_for_writing(values.data() + values.size(),
                        (values.capacity() - values.size()) * sizeof(T));
}

// Resizes `values` to `count` elements, the new ones value-initialised in prepared memory.
template <class T>
void resize_for_writing(std::vector<T>& values, std::size_t count) {
    if (count > values.size()) {
        reserve_for_writing(values, count);
    }
    values.resize(count);
}

}  // namespace tarn::detail

#include "compiler/model/fresh_memory.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarn::detail {

namespace {

// Below this a single call saves too few faults to pay for itself.
constexpr std::size_t PREPARE_MINIMUM = std::size_t{16} << 10;
constexpr std::uintptr_t PAGE = 4096;
constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
// The kernel clears every page it faults in, and on one core that clearing is a large part
// of building a whole-card plan; a range of two pieces of this size or more is faulted in
// by several workers, a piece or more each. One huge page per piece: clearing one takes
// far longer than handing a piece to a worker.
constexpr std::uintptr_t PARALLEL_PIECE = HUGE_PAGE;

std::uintptr_t round_up(std::uintptr_t value, std::uintptr_t unit) {
    return (value + unit - 1) / unit * unit;
}

std::uintptr_t round_down(std::uintptr_t value, std::uintptr_t unit) {
    return value / unit * unit;
}

// Rounds [data, data + bytes) inwards to whole pages; false when none is left.
bool whole_pages(const void* data, std::size_t bytes, std::uintptr_t& begin, std::uintptr_t& end) {
    const auto first = reinterpret_cast<std::uintptr_t>(data);
    begin = round_up(first, PAGE);
    end = round_down(first + bytes, PAGE);
    return data != nullptr && end > begin;
}

void advise_huge_pages(std::uintptr_t begin, std::uintptr_t end) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::uintptr_t huge_begin = round_up(begin, HUGE_PAGE);
    const std::uintptr_t huge_end = round_down(end, HUGE_PAGE);
    if (huge_end > huge_begin) {
        (void)madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
    }
#else
    (void)begin;
    (void)end;
#endif
}

}  // namespace

void offer_huge_pages(const void* data, std::size_t bytes) noexcept {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    if (whole_pages(data, bytes, begin, end)) {
        advise_huge_pages(begin, end);
    }
}

void prepare_for_writing(const void* data, std::size_t bytes) noexcept {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    if (bytes < PREPARE_MINIMUM || !whole_pages(data, bytes, begin, end)) {
        return;
    }
    // Failures are ignored on purpose: an older kernel without these advices, or a range
    // the kernel declines, leaves the memory to be faulted in as it is written.
    advise_huge_pages(begin, end);
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const auto populate = [](std::uintptr_t from, std::uintptr_t to) {
        (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    };
    const std::uintptr_t pieces = (end - begin) / PARALLEL_PIECE;
    if (pieces < 2) {
        populate(begin, end);
        return;
    }
    // Inner piece boundaries fall on huge pages, so no two workers fault in the same one.
    const auto boundary = [&](std::uintptr_t piece) {
        if (piece == 0) {
            return begin;
        }
        return piece == pieces ? end : round_down(begin + piece * PARALLEL_PIECE, HUGE_PAGE);
    };
    try {
        tbb::parallel_for(tbb::blocked_range<std::uintptr_t>(0, pieces),
                          [&](const tbb::blocked_range<std::uintptr_t>& range) {
                              populate(boundary(range.begin()), boundary(range.end()));
                          });
    } catch (...) {
        // Workers that cannot be started leave it to this thread: it is only a hint.
        populate(begin, end);
    }
#endif
}

}  // namespace tarn::detail

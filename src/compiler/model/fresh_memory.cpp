#include "compiler/model/fresh_memory.hpp"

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

std::uintptr_t round_up(std::uintptr_t value, std::uintptr_t unit) {
    return (value + unit - 1) / unit * unit;
}

std::uintptr_t round_down(std::uintptr_t value, std::uintptr_t unit) {
    return value / unit * unit;
}

}  // namespace

void prepare_for_writing(const void* data, std::size_t bytes) noexcept {
#if defined(__linux__)
    if (data == nullptr || bytes < PREPARE_MINIMUM) {
        return;
    }
    const auto first = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = round_up(first, PAGE);
    const std::uintptr_t end = round_down(first + bytes, PAGE);
    if (end <= begin) {
        return;
    }
    // Failures are ignored on purpose: an older kernel without these advices, or a range
    // the kernel declines, leaves the memory to be faulted in as it is written.
#if defined(MADV_HUGEPAGE)
    const std::uintptr_t huge_begin = round_up(begin, HUGE_PAGE);
    const std::uintptr_t huge_end = round_down(end, HUGE_PAGE);
    if (huge_end > huge_begin) {
        (void)madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
    }
#endif
#if defined(MADV_POPULATE_WRITE)
    (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace tarn::detail

// Builders shared by the allocator tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarn/memory.hpp"
#include "tarn/schedule.hpp"

namespace tarn::testing_support {

// Returns a Home allocation of tensor 0.
inline Allocation home(std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                       std::size_t live_from, std::size_t live_until) {
    return Allocation{TensorId{0}, tile, address, size, live_from, live_until,
                      AllocationKind::Home{}};
}

}  // namespace tarn::testing_support

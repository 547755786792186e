// The largest tensor number of an allocation list: every composer numbers its new tensors
// after it, and looks it up in a parent of hundreds of thousands of allocations.
#pragma once

#include <cstddef>
#include <span>

#include "tarn/schedule.hpp"

namespace tarn::detail {

// Returns the largest tensor number among `allocations`, 0 without any. Long lists are
// searched in pieces side by side.
std::size_t largest_tensor(std::span<const Allocation> allocations);

}  // namespace tarn::detail

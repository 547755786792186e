// Tensor numbers across a schedule: every composer numbers its new tensors after the
// largest of its parent's, and a child plan spliced into a parent has all of its own moved
// past them. Parents and whole-card plans hold hundreds of thousands of records, so long
// lists are worked through in pieces side by side.
#pragma once

#include <cstddef>
#include <span>

#include "tarn/schedule.hpp"

namespace tarn::detail {

// Returns the largest tensor number among `allocations`, 0 without any.
std::size_t largest_tensor(std::span<const Allocation> allocations);

// Returns the largest tensor number the schedule's allocations, transfers and commands
// name, 0 without any.
std::size_t largest_tensor(const Schedule& schedule);

// Adds `offset` to every tensor number the schedule's allocations, transfers and commands
// name. The caller has checked that the largest plus `offset` fits.
void shift_tensors(Schedule& schedule, std::size_t offset);

}  // namespace tarn::detail

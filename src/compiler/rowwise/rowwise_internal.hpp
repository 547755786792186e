// Helpers shared by the row-wise operations.
#pragma once

#include <cstddef>
#include <string_view>

#include "tarn/memory.hpp"
#include "tarn/schedule.hpp"

namespace tarn::rowwise_detail {

// Returns one more than the largest tensor number among the schedule's allocations (0 taken
// as the largest when there are none), or Graph "{operation}: tensor identifier overflow".
Result<std::size_t> first_fresh_tensor(const Schedule& schedule, std::string_view operation);

// Returns `value` + 1, or Graph "{operation}: {what} overflow".
Result<std::size_t> successor(std::size_t value, std::string_view operation, std::string_view what);

// Marks [start, end) occupied in a normalised list, keeping it sorted and merged.
void occupy(OccupiedList& list, OccupiedInterval interval);

}  // namespace tarn::rowwise_detail

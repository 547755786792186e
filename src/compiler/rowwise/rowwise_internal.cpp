/*
 * Helpers for the row-wise planners: increments that report size_t overflow as a graph error
 * naming the operation and the value, and the insertion of an occupied interval into a tile's
 * list.
 */
#include "compiler/rowwise/rowwise_internal.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "compiler/memory/occupied.hpp"
#include "compiler/model/schedule_tensors.hpp"
#include "tarn/checked.hpp"

namespace tarn::rowwise_detail {

Result<std::size_t> first_fresh_tensor(const Schedule& schedule, std::string_view operation) {
    return successor(detail::largest_tensor(schedule.allocations), operation, "tensor identifier");
}

Result<std::size_t> successor(std::size_t value, std::string_view operation,
                              std::string_view what) {
    auto next = checked_add<std::size_t>(value, 1);
    if (!next) {
        return graph_error(fmt::format("{}: {} overflow", operation, what));
    }
    return *next;
}

void occupy(OccupiedList& list, OccupiedInterval interval) {
    // Inserting at the lower bound keeps the list in order before normalize_occupied runs.
    auto position = std::lower_bound(list.begin(), list.end(), interval);
    list.insert(position, interval);
    memory_detail::normalize_occupied(list);
}

}  // namespace tarn::rowwise_detail

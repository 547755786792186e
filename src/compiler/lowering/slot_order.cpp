#include <fmt/format.h>

#include <string>

#include "compiler/lowering/exchange_phase.hpp"

namespace tarn::lowering {

Result<std::vector<std::vector<std::size_t>>> order_slots(
    std::size_t phase, std::span<const PendingGroup> groups,
    std::vector<std::vector<std::size_t>> classes, const StagingAvailability& available_before,
    const AllocationIndex& index) {
    // Locations received in slots already placed; a tile may forward them in a later slot.
    LocationSet received;
    auto ready = [&](const PendingGroup& group) {
        TensorLocation location{group.tensor, group.source};
        return available_before.contains(location) || received.contains(location) ||
               index.has_home(group.tensor, group.source);
    };

    std::vector<std::vector<std::size_t>> slots;
    slots.reserve(classes.size());
    std::vector<bool> placed(classes.size(), false);
    // Classes are placed in colour order except where a relay must wait for its data, so
    // the scan almost always stops at the first unplaced class.
    std::size_t first_unplaced = 0;
    while (slots.size() < classes.size()) {
        while (placed[first_unplaced]) {
            ++first_unplaced;
        }
        std::size_t chosen = classes.size();
        for (std::size_t c = first_unplaced; c < classes.size(); ++c) {
            if (placed[c]) {
                continue;
            }
            bool all_ready = true;
            for (std::size_t g : classes[c]) {
                if (!ready(groups[g])) {
                    all_ready = false;
                    break;
                }
            }
            if (all_ready) {
                chosen = c;
                break;
            }
        }
        if (chosen == classes.size()) {
            std::string missing;
            for (std::size_t c = first_unplaced; c < classes.size(); ++c) {
                if (placed[c]) {
                    continue;
                }
                for (std::size_t g : classes[c]) {
                    if (!ready(groups[g])) {
                        missing +=
                            fmt::format("{}tensor {} on tile {}", missing.empty() ? "" : ", ",
                                        groups[g].tensor.value, groups[g].source);
                    }
                }
            }
            return graph_error(fmt::format(
                "exchange phase {} staging dependencies contain a cycle or missing source: {}",
                phase, missing));
        }
        placed[chosen] = true;
        for (std::size_t g : classes[chosen]) {
            for (std::uint16_t destination : groups[g].destinations) {
                received.insert(TensorLocation{groups[g].tensor, destination});
            }
        }
        slots.push_back(std::move(classes[chosen]));
    }
    return slots;
}

}  // namespace tarn::lowering

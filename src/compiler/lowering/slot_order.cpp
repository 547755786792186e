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
    auto all_ready = [&](const std::vector<std::size_t>& members) {
        for (std::size_t g : members) {
            if (!ready(groups[g])) {
                return false;
            }
        }
        return true;
    };
    auto place = [&](std::vector<std::size_t> slot) {
        for (std::size_t g : slot) {
            for (std::uint16_t destination : groups[g].destinations) {
                received.insert(TensorLocation{groups[g].tensor, destination});
            }
        }
        slots.push_back(std::move(slot));
    };

    std::vector<bool> placed(classes.size(), false);
    std::size_t remaining = classes.size();
    // Classes are placed in colour order except where a relay must wait for its data, so
    // the scan almost always stops at the first unplaced class.
    std::size_t first_unplaced = 0;
    while (remaining > 0) {
        while (placed[first_unplaced]) {
            ++first_unplaced;
        }
        std::size_t chosen = classes.size();
        for (std::size_t c = first_unplaced; c < classes.size() && chosen == classes.size(); ++c) {
            if (!placed[c] && all_ready(classes[c])) {
                chosen = c;
            }
        }
        if (chosen != classes.size()) {
            placed[chosen] = true;
            --remaining;
            place(std::move(classes[chosen]));
            continue;
        }
        // No class is wholly ready. A colour class may hold both the first and the third
        // hop of a relay chain (0 -> 1 -> 2 -> 3 colours the middle hop alone), so waiting
        // for whole classes would reject a schedule whose dependencies have no cycle. Run
        // the ready part of the first class that has one; the rest keeps its colour and
        // waits. Both parts are subsets of a class, so their groups still share no tile.
        for (std::size_t c = first_unplaced; c < classes.size(); ++c) {
            if (placed[c]) {
                continue;
            }
            std::vector<std::size_t> now;
            std::vector<std::size_t> later;
            for (std::size_t g : classes[c]) {
                (ready(groups[g]) ? now : later).push_back(g);
            }
            if (!now.empty()) {
                classes[c] = std::move(later);
                place(std::move(now));
                chosen = c;
                break;
            }
        }
        if (chosen != classes.size()) {
            continue;
        }
        std::string missing;
        for (std::size_t c = first_unplaced; c < classes.size(); ++c) {
            if (placed[c]) {
                continue;
            }
            for (std::size_t g : classes[c]) {
                if (!ready(groups[g])) {
                    missing += fmt::format("{}tensor {} on tile {}", missing.empty() ? "" : ", ",
                                           groups[g].tensor.value, groups[g].source);
                }
            }
        }
        return graph_error(fmt::format(
            "exchange phase {} staging dependencies contain a cycle or missing source: {}", phase,
            missing));
    }
    return slots;
}

}  // namespace tarn::lowering

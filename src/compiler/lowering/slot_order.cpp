#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "compiler/lowering/exchange_phase.hpp"

namespace tarn::lowering {

Result<std::vector<std::vector<std::size_t>>> order_slots(
    std::size_t phase, std::span<const PendingGroup> groups,
    std::vector<std::vector<std::size_t>> classes, const StagingAvailability& available_before) {
    // A group is ready when its source had the data before the phase began, or received it
    // in a slot already placed (a relay). Only the locations some group waits for are
    // tracked, so a phase without relays records nothing per destination.
    std::vector<char> usable(groups.size());
    std::vector<TensorLocation> awaited;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const TensorLocation location{groups[g].tensor, groups[g].source};
        usable[g] = available_before.usable_before(location) ? 1 : 0;
        if (usable[g] == 0) {
            awaited.push_back(location);
        }
    }
    auto location_order = [](const TensorLocation& a, const TensorLocation& b) {
        return a.tile != b.tile ? a.tile < b.tile : a.tensor.value < b.tensor.value;
    };
    std::sort(awaited.begin(), awaited.end(), location_order);
    awaited.erase(std::unique(awaited.begin(), awaited.end()), awaited.end());
    std::vector<char> received(awaited.size(), 0);
    auto awaited_slot = [&](const TensorLocation& location) -> char* {
        auto found = std::lower_bound(awaited.begin(), awaited.end(), location, location_order);
        if (found == awaited.end() || !(*found == location)) {
            return nullptr;
        }
        return &received[static_cast<std::size_t>(found - awaited.begin())];
    };
    auto ready_at = [&](std::size_t g) {
        if (usable[g] != 0) {
            return true;
        }
        const char* flag = awaited_slot(TensorLocation{groups[g].tensor, groups[g].source});
        return flag != nullptr && *flag != 0;
    };

    std::vector<std::vector<std::size_t>> slots;
    slots.reserve(classes.size());
    auto all_ready = [&](const std::vector<std::size_t>& members) {
        for (std::size_t g : members) {
            if (!ready_at(g)) {
                return false;
            }
        }
        return true;
    };
    auto place = [&](std::vector<std::size_t> slot) {
        if (!awaited.empty()) {
            for (std::size_t g : slot) {
                for (std::uint16_t destination : groups[g].destinations) {
                    if (char* flag = awaited_slot(TensorLocation{groups[g].tensor, destination})) {
                        *flag = 1;
                    }
                }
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
                (ready_at(g) ? now : later).push_back(g);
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
                if (!ready_at(g)) {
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

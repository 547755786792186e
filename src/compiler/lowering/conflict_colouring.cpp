#include <algorithm>
#include <bit>
#include <limits>

#include "compiler/lowering/exchange_phase.hpp"

namespace tarn::lowering {

namespace {

constexpr std::size_t UNCOLOURED = std::numeric_limits<std::size_t>::max();

// Neighbour lists of all groups in one flat array: group g's neighbours are
// neighbours[offsets[g] .. offsets[g + 1]).
struct ConflictGraph {
    std::vector<std::size_t> offsets;
    std::vector<std::size_t> neighbours;

    [[nodiscard]] std::span<const std::size_t> of(std::size_t group) const {
        return std::span<const std::size_t>(neighbours)
            .subspan(offsets[group], offsets[group + 1] - offsets[group]);
    }
};

// Builds the graph tile by tile: only groups listed at a common tile are ever compared,
// so a phase of disjoint pairs costs linear time however many groups it has.
ConflictGraph build_conflict_graph(std::span<const PendingGroup> groups) {
    std::size_t tile_slots = 0;
    for (const PendingGroup& group : groups) {
        tile_slots = std::max<std::size_t>(tile_slots, std::size_t{group.source} + 1);
        if (!group.destinations.empty()) {
            tile_slots =
                std::max<std::size_t>(tile_slots, std::size_t{group.destinations.back()} + 1);
        }
    }
    // Groups using each tile, as a counting sort: starts[t] .. starts[t + 1] in `users`.
    std::vector<std::size_t> starts(tile_slots + 1, 0);
    for (const PendingGroup& group : groups) {
        ++starts[std::size_t{group.source} + 1];
        for (std::uint16_t destination : group.destinations) {
            ++starts[std::size_t{destination} + 1];
        }
    }
    for (std::size_t t = 0; t < tile_slots; ++t) {
        starts[t + 1] += starts[t];
    }
    std::vector<std::size_t> users(starts[tile_slots]);
    std::vector<std::size_t> fill(starts.begin(), starts.end() - 1);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        users[fill[groups[g].source]++] = g;
        for (std::uint16_t destination : groups[g].destinations) {
            users[fill[destination]++] = g;
        }
    }

    ConflictGraph graph;
    graph.offsets.reserve(groups.size() + 1);
    graph.offsets.push_back(0);
    // Two groups may share several tiles; the stamp lists each neighbour once.
    std::vector<std::size_t> last_seen(groups.size(), UNCOLOURED);
    auto visit_tile = [&](std::size_t g, std::uint16_t tile) {
        for (std::size_t i = starts[tile]; i < starts[std::size_t{tile} + 1]; ++i) {
            std::size_t other = users[i];
            if (other != g && last_seen[other] != g) {
                last_seen[other] = g;
                graph.neighbours.push_back(other);
            }
        }
    };
    for (std::size_t g = 0; g < groups.size(); ++g) {
        visit_tile(g, groups[g].source);
        for (std::uint16_t destination : groups[g].destinations) {
            visit_tile(g, destination);
        }
        graph.offsets.push_back(graph.neighbours.size());
    }
    return graph;
}

// The colours already used by a group's coloured neighbours, as a growable bit set whose
// first word is kept inline: phases rarely need more than 64 colours, and every group has a
// set of its own.
struct Saturation {
    std::uint64_t first = 0;
    std::vector<std::uint64_t> more;
    std::size_t count = 0;

    [[nodiscard]] bool contains(std::size_t colour) const {
        if (colour < 64) {
            return ((first >> colour) & 1U) != 0;
        }
        const std::size_t word = colour / 64 - 1;
        return word < more.size() && ((more[word] >> (colour % 64)) & 1U) != 0;
    }
    void insert(std::size_t colour) {
        if (colour < 64) {
            first |= std::uint64_t{1} << colour;
        } else {
            const std::size_t word = colour / 64 - 1;
            if (word >= more.size()) {
                more.resize(word + 1, 0);
            }
            more[word] |= std::uint64_t{1} << (colour % 64);
        }
        ++count;
    }
    // Returns the smallest colour not in the set.
    [[nodiscard]] std::size_t smallest_free() const {
        if (first != ~std::uint64_t{0}) {
            return static_cast<std::size_t>(std::countr_one(first));
        }
        for (std::size_t word = 0; word < more.size(); ++word) {
            if (more[word] != ~std::uint64_t{0}) {
                return (word + 1) * 64 + static_cast<std::size_t>(std::countr_one(more[word]));
            }
        }
        return (more.size() + 1) * 64;
    }
};

// A group's rank among the uncoloured: more saturated first, then higher degree, then
// smaller source tile, then smaller tensor, then later in group order.
struct Rank {
    std::size_t saturation;
    std::size_t degree;
    std::uint16_t source;
    std::size_t tensor;
    std::size_t group;
};

struct RankFirst {
    bool operator()(const Rank& a, const Rank& b) const noexcept {
        if (a.saturation != b.saturation) {
            return a.saturation > b.saturation;
        }
        if (a.degree != b.degree) {
            return a.degree > b.degree;
        }
        if (a.source != b.source) {
            return a.source < b.source;
        }
        if (a.tensor != b.tensor) {
            return a.tensor < b.tensor;
        }
        return a.group > b.group;
    }
};

}  // namespace

Result<std::vector<std::vector<std::size_t>>> colour_groups(std::span<const PendingGroup> groups) {
    ConflictGraph graph = build_conflict_graph(groups);
    std::vector<Saturation> saturation(groups.size());
    std::vector<std::size_t> colours(groups.size(), UNCOLOURED);
    auto rank_of = [&](std::size_t g) {
        return Rank{saturation[g].count, graph.of(g).size(), groups[g].source,
                    groups[g].tensor.value, g};
    };

    // A degree never changes and a saturation only rises, once per new colour, so a group
    // gets a new rank only then; ranks it has outgrown stay in the heap and are skipped when
    // they come up. The first current rank is always the group the rescan-everything rule
    // would pick, since ranks are totally ordered.
    const auto after = [](const Rank& a, const Rank& b) { return RankFirst{}(b, a); };
    std::vector<Rank> ranks;
    ranks.reserve(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        ranks.push_back(rank_of(g));
    }
    std::make_heap(ranks.begin(), ranks.end(), after);
    const auto current = [&](const Rank& rank) {
        return colours[rank.group] == UNCOLOURED && rank.saturation == saturation[rank.group].count;
    };
    std::size_t colour_count = 0;
    for (std::size_t step = 0; step < groups.size(); ++step) {
        while (!ranks.empty() && !current(ranks.front())) {
            std::pop_heap(ranks.begin(), ranks.end(), after);
            ranks.pop_back();
        }
        if (ranks.empty()) {
            return graph_error("exchange coloring failed");
        }
        const std::size_t g = ranks.front().group;
        std::pop_heap(ranks.begin(), ranks.end(), after);
        ranks.pop_back();
        std::size_t colour = saturation[g].smallest_free();
        if (colour == UNCOLOURED) {
            return graph_error("exchange color overflow");
        }
        colours[g] = colour;
        colour_count = std::max(colour_count, colour + 1);
        for (std::size_t neighbour : graph.of(g)) {
            if (colours[neighbour] != UNCOLOURED || saturation[neighbour].contains(colour)) {
                continue;
            }
            saturation[neighbour].insert(colour);
            ranks.push_back(rank_of(neighbour));
            std::push_heap(ranks.begin(), ranks.end(), after);
        }
    }

    std::vector<std::vector<std::size_t>> classes(colour_count);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (colours[g] == UNCOLOURED) {
            return graph_error("uncolored exchange group");
        }
        classes[colours[g]].push_back(g);
    }
    return classes;
}

}  // namespace tarn::lowering

/*
 * Tests group_transfers, which merges transfers sharing a source tile, tensor and byte size into
 * one multicast group with sorted destinations, and rejects malformed or off-card transfers. It
 * also tests colour_groups, which splits groups into classes so that no two groups in one class
 * touch the same tile. Each colouring is checked against reference_colouring, a direct rescanning
 * form of saturation-degree colouring, on hand-picked patterns and on random phases. Each class
 * lists group indices in ascending order.
 */
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "compiler/lowering/exchange_phase.hpp"
#include "lowering_test_support.hpp"

namespace tarn::lowering {
namespace {

using testing::all_to_all_transfers;
using testing::matching_transfers;
using testing::ring_transfers;
using testing::transfer;
using Classes = std::vector<std::vector<std::size_t>>;

std::vector<PendingGroup> grouped(const std::vector<Transfer>& transfers) {
    // 1472 is the tile count used throughout. A failed grouping records a test failure and yields
    // no groups, so later checks fail on content.
    auto groups = group_transfers(transfers, 1472);
    EXPECT_TRUE(groups.has_value()) << groups.error();
    return groups.value_or(std::vector<PendingGroup>{});
}

Classes coloured(const std::vector<Transfer>& transfers) {
    auto classes = colour_groups(grouped(transfers));
    EXPECT_TRUE(classes.has_value()) << classes.error();
    return classes.value_or(Classes{});
}

// The colouring as the rule states it: every step rescans all uncoloured groups and
// compares every pair of groups for conflicts. Slow, obviously right.
Classes reference_colouring(const std::vector<PendingGroup>& groups) {
    // Two groups conflict when their tile sets, each being the source plus the destinations, share
    // any tile.
    auto tiles_of = [](const PendingGroup& g) {
        std::set<std::uint16_t> tiles(g.destinations.begin(), g.destinations.end());
        tiles.insert(g.source);
        return tiles;
    };
    std::size_t n = groups.size();
    std::vector<std::vector<bool>> adjacent(n, std::vector<bool>(n, false));
    std::vector<std::size_t> degree(n, 0);
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = 0; b < n; ++b) {
            if (a == b) {
                continue;
            }
            auto ta = tiles_of(groups[a]);
            auto tb = tiles_of(groups[b]);
            for (std::uint16_t t : ta) {
                if (tb.contains(t)) {
                    adjacent[a][b] = true;
                }
            }
            degree[a] += adjacent[a][b] ? 1u : 0u;
        }
    }
    std::vector<std::set<std::size_t>> saturation(n);
    // All ones marks a group as not yet coloured.
    std::vector<std::size_t> colour(n, ~std::size_t{0});
    std::size_t colours = 0;
    for (std::size_t step = 0; step < n; ++step) {
        std::size_t best = n;
        for (std::size_t g = 0; g < n; ++g) {
            if (colour[g] != ~std::size_t{0}) {
                continue;
            }
            // A larger saturation wins, then a larger degree, then the smaller source tile and
            // then the smaller tensor, which the negations turn into larger keys.
            auto key = [&](std::size_t x) {
                return std::tuple(saturation[x].size(), degree[x], -int{groups[x].source},
                                  -static_cast<long long>(groups[x].tensor.value));
            };
            // Using >= lets a later group with an equal key replace the current best, so ties go
            // to the highest index.
            if (best == n || key(g) >= key(best)) {
                best = g;
            }
        }
        // Takes the smallest colour that none of the group's coloured neighbours holds.
        std::size_t c = 0;
        while (saturation[best].contains(c)) {
            ++c;
        }
        colour[best] = c;
        colours = std::max(colours, c + 1);
        // Only uncoloured neighbours gain saturation, because coloured groups are never picked
        // again.
        for (std::size_t h = 0; h < n; ++h) {
            if (adjacent[best][h] && colour[h] == ~std::size_t{0}) {
                saturation[h].insert(c);
            }
        }
    }
    Classes classes(colours);
    for (std::size_t g = 0; g < n; ++g) {
        // Groups are visited in index order, so each class lists its members in ascending order.
        classes[colour[g]].push_back(g);
    }
    return classes;
}

TEST(TransferGrouping, CoalescesBySourceTensorAndSize) {
    // The expected order is first appearance. The group (tile 0, tensor 0, 64 bytes) collects
    // destinations 2 and 1 and lists them sorted. The 32-byte send of tensor 0 and the 64-byte
    // send of tensor 2 from tile 0 each form a group of their own.
    auto groups = grouped({transfer(0, 2, 0, 64), transfer(3, 4, 1, 128), transfer(0, 1, 0, 64),
                           transfer(0, 5, 0, 32), transfer(0, 4, 2, 64)});
    std::vector<PendingGroup> expected = {
        {0, TensorId{0}, 64, {1, 2}},
        {3, TensorId{1}, 128, {4}},
        {0, TensorId{0}, 32, {5}},
        {0, TensorId{2}, 64, {4}},
    };
    EXPECT_EQ(groups, expected);
}

TEST(TransferGrouping, RejectsInvalidTransfersAndTilesBeyondTheTileCount) {
    struct Case {
        const char* name;
        std::vector<Transfer> transfers;
        std::string message;
    };
    // Two different sources writing tensor 0 into tile 4 are refused. Tile 1472 equals the tile
    // count, so the valid tiles run from 0 to 1471.
    const Case cases[] = {
        {"to itself", {transfer(3, 3, 0, 4)}, "invalid exchange transfer"},
        {"zero bytes", {transfer(3, 4, 0, 0)}, "invalid exchange transfer"},
        {"one tensor twice into one tile",
         {transfer(1, 4, 0, 4), transfer(2, 4, 0, 4)},
         "multiple sends target one tensor region in an epoch"},
        {"destination off the card",
         {transfer(0, 1472, 0, 4)},
         "exchange transfer tile 1472 exceeds tile count 1472"},
        {"source off the card",
         {transfer(0, 1, 0, 4), transfer(65535, 2, 0, 4)},
         "exchange transfer tile 65535 exceeds tile count 1472"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto groups = group_transfers(c.transfers, 1472);
        ASSERT_FALSE(groups.has_value());
        EXPECT_EQ(groups.error(), CompileError::graph(c.message));
    }
}

TEST(ConflictColouring, FollowsSaturationDegreeSourceTensorOrder) {
    struct Case {
        const char* name;
        std::vector<Transfer> transfers;
        Classes expected;
    };
    const std::vector<Transfer> ring = ring_transfers(16);
    const std::vector<Transfer> all_to_all = all_to_all_transfers(8);
    const std::vector<Transfer> matching = matching_transfers(736);
    Classes one_class(1);
    for (std::size_t g = 0; g < 736; ++g) {
        one_class[0].push_back(g);
    }
    // In the chain case, group 0 covers tiles 0 and 1, group 1 covers 2 and 3, and group 2 covers
    // 1 and 2. Group 2 takes colour 0. Groups 0 and 1 then both have saturation 1 and degree 1, so
    // the smaller source tile 0 goes next and takes colour 1. Group 1 does not touch group 0, so
    // it also fits colour 1.
    const Case cases[] = {
        // The group from tile 1 touches both others (degree 2) and goes first.
        {"chain through tile 1",
         {transfer(0, 1, 0, 64), transfer(2, 3, 1, 64), transfer(1, 2, 2, 64)},
         {{2}, {0, 1}}},
        // Equal keys: the later group wins the tie, so group 1 takes colour 0.
        {"equal keys pick the later group",
         {transfer(5, 6, 0, 4), transfer(5, 7, 0, 8)},
         {{1}, {0}}},
        // Degree ties broken by the smaller source tile, then the smaller tensor.
        {"smaller source first", {transfer(4, 9, 3, 4), transfer(2, 4, 3, 4)}, {{1}, {0}}},
        {"smaller tensor first", {transfer(4, 9, 3, 4), transfer(4, 8, 2, 4)}, {{1}, {0}}},
        {"ring of 16", ring, {{0, 2, 4, 6, 8, 10, 12, 14}, {1, 3, 5, 7, 9, 11, 13, 15}}},
        {"all-to-all of 8", all_to_all, {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}}},
        {"perfect matching of the card", matching, one_class},
        {"no groups", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Classes classes = coloured(c.transfers);
        EXPECT_EQ(classes, c.expected);
        // The reference compares every pair of groups, which is too slow for the 736-group
        // matching; that case relies on its expected classes alone.
        if (c.transfers.size() < 100) {
            EXPECT_EQ(classes, reference_colouring(grouped(c.transfers)));
        }
    }
}

// Random phases over few tiles, so groups collide often and keys tie often.
RC_GTEST_PROP(ConflictColouring, MatchesTheRescanningRuleAndSeparatesSharedTiles, ()) {
    // inRange excludes its upper bound, giving 2 to 11 tiles, up to 39 attempted transfers,
    // tensors 0 to 4 and sizes of 4 or 8 bytes.
    const auto tiles = *rc::gen::inRange<std::uint16_t>(2, 12);
    const auto count = *rc::gen::inRange<std::size_t>(0, 40);
    std::vector<Transfer> transfers;
    std::set<std::pair<std::uint16_t, std::size_t>> targets;
    for (std::size_t i = 0; i < count; ++i) {
        auto source = *rc::gen::inRange<std::uint16_t>(0, tiles);
        auto destination = *rc::gen::inRange<std::uint16_t>(0, tiles);
        auto tensor = *rc::gen::inRange<std::size_t>(0, 5);
        auto bytes = 4 * *rc::gen::inRange<std::uint32_t>(1, 3);
        // Self-sends and a second write of one tensor into one tile are dropped, since
        // group_transfers rejects both and the property needs a valid phase.
        if (source == destination || !targets.emplace(destination, tensor).second) {
            continue;
        }
        transfers.push_back(transfer(source, destination, tensor, bytes));
    }
    auto groups = group_transfers(transfers, 1472);
    RC_ASSERT(groups.has_value());
    auto classes = colour_groups(*groups);
    RC_ASSERT(classes.has_value());
    RC_ASSERT(*classes == reference_colouring(*groups));
    // Besides matching the reference, every class must be non-empty, and no tile may appear twice
    // within it, whether as a source or as a destination.
    for (const auto& members : *classes) {
        RC_ASSERT(!members.empty());
        std::set<std::uint16_t> used;
        for (std::size_t g : members) {
            RC_ASSERT(used.insert((*groups)[g].source).second);
            for (std::uint16_t d : (*groups)[g].destinations) {
                RC_ASSERT(used.insert(d).second);
            }
        }
    }
}

}  // namespace
}  // namespace tarn::lowering

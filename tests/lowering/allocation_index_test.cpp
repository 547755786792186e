/*
 * Exercises AllocationIndex, which groups a flat allocation list into chains per tensor and tile.
 * It hands out AllocationCandidates cursors that yield a chain's allocations in list order. It
 * also answers address lookups: home_address takes the first Home allocation of a chain, and
 * compute_input_address prefers a staging copy live at the given phase and otherwise falls back to
 * home. When nothing fits, both lookups report a memory error naming the tensor and tile. The home
 * and staging helpers build single allocations.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "lowering_test_support.hpp"
#include "tarn/lowering.hpp"

namespace tarn {
namespace {

using testing::home;
using testing::staging;

// Turns each yielded pointer into its position in the list by subtracting the start of the index's
// allocation storage. The later pointer comparison with &allocations[5] shows that this storage is
// the vector passed to the constructor.
std::vector<std::size_t> positions(const AllocationIndex& index, std::size_t tensor,
                                   std::uint16_t tile) {
    std::vector<std::size_t> result;
    AllocationCandidates candidates = index.at(TensorId{tensor}, tile);
    while (const Allocation* allocation = candidates.next()) {
        result.push_back(static_cast<std::size_t>(allocation - index.allocations().data()));
    }
    return result;
}

TEST(AllocationIndex, EmptyListYieldsNothingAndHasNoHome) {
    std::vector<Allocation> none;
    AllocationIndex index(none);
    EXPECT_TRUE(positions(index, 0, 0).empty());
    // Tensor 9 and tile 1471 are arbitrary; with no allocations, every lookup must come back
    // empty.
    EXPECT_TRUE(positions(index, 9, 1471).empty());
    EXPECT_EQ(index.home_address(TensorId{3}, 7).error(),
              CompileError::memory("missing home allocation for tensor 3 on tile 7"));
    EXPECT_EQ(index.compute_input_address(TensorId{3}, 7, 2).error(),
              CompileError::memory("missing home allocation for tensor 3 on tile 7"));
}

TEST(AllocationIndex, ChainsVisitOneTensorOnOneTileInListOrder) {
    // Tensor 4 on tile 2 at positions 2, 5 and 9, mixed kinds and lifetimes; the same
    // tensor on tile 3 and other tensors on tile 2 are interleaved.
    std::vector<Allocation> allocations = {
        home(4, 3, 0x60000),
        home(5, 2, 0x60100),
        staging(4, 2, 0x50000, 7, 7, 9),
        home(4, 3, 0x60200),
        staging(4, 3, 0x50100, 1, 1, 2),
        home(4, 2, 0x60300, 5, 6),
        home(6, 2, 0x60400),
        staging(5, 2, 0x50200, 0, 0, 1),
        home(4, 1, 0x60500),
        staging(4, 2, 0x50300, 0, 0, 1),
    };
    AllocationIndex index(allocations);
    // Tensor 4 on tile 2 sits at positions 2, 5 and 9. Positions 1, 6 and 7 are other tensors on
    // that tile, and 0, 3 and 4 are tensor 4 on tile 3, so neither the tensor nor the tile alone
    // selects the chain.
    EXPECT_EQ(positions(index, 4, 2), (std::vector<std::size_t>{2, 5, 9}));
    EXPECT_EQ(positions(index, 4, 3), (std::vector<std::size_t>{0, 3, 4}));
    EXPECT_EQ(positions(index, 4, 1), (std::vector<std::size_t>{8}));
    EXPECT_TRUE(positions(index, 4, 0).empty());
    // A cursor is a value: a copy walks on independently.
    AllocationCandidates cursor = index.at(TensorId{4}, 2);
    cursor.next();
    AllocationCandidates copy = cursor;
    EXPECT_EQ(cursor.next(), &allocations[5]);
    EXPECT_EQ(copy.next(), &allocations[5]);
    // The home address is the first Home of the chain, whatever its lifetime.
    EXPECT_EQ(index.home_address(TensorId{4}, 2).value(), 0x60300u);
    EXPECT_EQ(index.home_address(TensorId{4}, 3).value(), 0x60000u);
}

TEST(AllocationIndex, ChainsOfAnyLengthAreFoundWhole) {
    // A buffer refilled phase after phase has a long chain on its tile; chains of four and
    // five sit either side of the length a lookup walks before it searches.
    for (const std::size_t length : {1U, 3U, 4U, 5U, 9U}) {
        SCOPED_TRACE(length);
        std::vector<Allocation> allocations = {home(9, 0, 0x60000), home(7, 0, 0x61000)};
        std::vector<std::size_t> expected;
        for (std::size_t k = 0; k < length; ++k) {
            // Staging entries fill positions 2 through length + 1, after the two homes of other
            // tensors on tile 0, and the trailing Home on tile 1 lands at position length + 2.
            expected.push_back(allocations.size());
            allocations.push_back(staging(8, 0, 0x50000, k, k, k + 1));
        }
        allocations.push_back(home(8, 1, 0x62000));
        AllocationIndex index(allocations);
        EXPECT_EQ(positions(index, 8, 0), expected);
        EXPECT_EQ(positions(index, 9, 0), (std::vector<std::size_t>{0}));
        EXPECT_EQ(positions(index, 7, 0), (std::vector<std::size_t>{1}));
        EXPECT_EQ(positions(index, 8, 1), (std::vector<std::size_t>{length + 2}));
    }
}

TEST(AllocationIndex, FindsTensorsWhateverTheirNumbers) {
    // Far-apart tensor numbers, which planners never make but a hand-built schedule may,
    // are searched for rather than indexed directly; both ways find the same chains, and a
    // tensor without allocations (the largest number included) has none.
    constexpr std::size_t LARGEST = std::numeric_limits<std::size_t>::max();
    struct Case {
        const char* name;
        std::size_t far;
    };
    for (const Case& c : {Case{"close numbers", 11}, Case{"far numbers", std::size_t{1} << 40},
                          Case{"the largest number", LARGEST - 1}}) {
        SCOPED_TRACE(c.name);
        const std::vector<Allocation> allocations = {
            home(c.far, 5, 0x60000), home(3, 2, 0x60100), staging(c.far, 1, 0x50000, 1, 1, 2),
            home(c.far, 1, 0x60200), staging(3, 5, 0x50100, 0, 0, 1)};
        AllocationIndex index(allocations);
        EXPECT_EQ(positions(index, c.far, 1), (std::vector<std::size_t>{2, 3}));
        EXPECT_EQ(positions(index, c.far, 5), (std::vector<std::size_t>{0}));
        EXPECT_EQ(positions(index, 3, 5), (std::vector<std::size_t>{4}));
        EXPECT_TRUE(positions(index, c.far, 2).empty());
        // The absent numbers include 0, 4, one past the present tensor and the maximum, so lookups
        // are probed at both ends of the range.
        for (const std::size_t absent : {std::size_t{0}, std::size_t{4}, c.far + 1, LARGEST}) {
            if (absent != c.far) {
                EXPECT_TRUE(positions(index, absent, 5).empty()) << absent;
            }
        }
        EXPECT_EQ(index.home_address(TensorId{c.far}, 1).value(), 0x60200u);
    }
}

TEST(AllocationIndex, ComputeInputsReadLiveStagingCopiesElseHome) {
    struct Case {
        const char* name;
        std::vector<Allocation> allocations;
        std::size_t phase;
        Result<std::uint32_t> expected;
    };
    // The copy is built as staging(1, 0, 0x50000, 3, 3, 6). By the cases below, phase 3 still
    // reads home, phases 4 to 6 read the copy and phase 7 reads home again.
    const auto home_and_staging =
        std::vector<Allocation>{home(1, 0, 0x60000), staging(1, 0, 0x50000, 3, 3, 6)};
    // Both copies are live at phase 4, and the one listed first wins even though the other was
    // filled later.
    const auto two_staged = std::vector<Allocation>{
        home(1, 0, 0x60000), staging(1, 0, 0x50400, 2, 2, 8), staging(1, 0, 0x50000, 3, 3, 6)};
    const auto staged_only = std::vector<Allocation>{staging(1, 0, 0x50000, 3, 3, 6)};
    // Without a Home, the fallback fails with the same message that home_address gives.
    const auto missing = memory_error("missing home allocation for tensor 1 on tile 0");
    const Case cases[] = {
        {"the phase that fills the copy reads home", home_and_staging, 3, 0x60000u},
        {"inside the lifetime reads the copy", home_and_staging, 4, 0x50000u},
        {"live_until is still read", home_and_staging, 6, 0x50000u},
        {"after live_until reads home", home_and_staging, 7, 0x60000u},
        {"two live copies: the earlier in the list", two_staged, 4, 0x50400u},
        {"staged only, live", staged_only, 5, 0x50000u},
        {"staged only, before its lifetime", staged_only, 3, missing},
        {"staged only, after its lifetime", staged_only, 7, missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AllocationIndex index(c.allocations);
        EXPECT_EQ(index.compute_input_address(TensorId{1}, 0, c.phase), c.expected);
    }
}

}  // namespace
}  // namespace tarn

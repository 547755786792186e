/*
 * Tests the schedule model: overlap of half-open lifetimes, rounding up to an alignment, the rules
 * for the transfers of one exchange, deep equality and printing of a Schedule, and Label copies
 * and comparisons. small_schedule builds one Schedule with a layout, an exchange phase, a compute
 * phase, two allocations and a peak SRAM per tile. The equality and printing tests share it.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "tarn/schedule.hpp"

namespace tarn {
namespace {

// Lifetimes are [start, end): ranges that only touch, are empty, or have end before start never
// overlap, and LIVE_FOREVER stands for an open end.
TEST(LifetimesOverlap, HalfOpenRanges) {
    struct Case {
        std::size_t a0, a1, b0, b1;
        bool expected;
    };
    constexpr Case cases[] = {
        {0, 1, 1, 2, false},           // touching
        {0, 2, 1, 2, true},
        {3, 3, 0, 10, false},          // empty
        {5, LIVE_FOREVER, 7, 8, true}, // never-ending
        {4, 2, 0, 10, false},          // inverted
        {0, LIVE_FOREVER, 0, LIVE_FOREVER, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a0 << ".." << c.a1 << " vs " << c.b0 << ".." << c.b1);
        EXPECT_EQ(lifetimes_overlap(c.a0, c.a1, c.b0, c.b1), c.expected);
        // Each case is also checked with the ranges swapped, so the overlap test must be
        // symmetric.
        EXPECT_EQ(lifetimes_overlap(c.b0, c.b1, c.a0, c.a1), c.expected);
    }
}

// Any alignment works, not just powers of two (5 to 3 gives 6). Alignment 0 returns the value
// unchanged. 0xfffffff1 rounded to 16 would be 0x100000000, so the result stops at 0xffffffff.
TEST(AlignU32, RoundsUpAndNeverWrapsOrDividesByZero) {
    struct Case {
        std::uint32_t value, alignment, expected;
    };
    constexpr Case cases[] = {
        {0, 16, 0},
        {1, 16, 16},
        {32, 16, 32},
        {33, 64, 64},
        {5, 3, 6},
        {7, 0, 7},                           // alignment 0: unchanged
        {7, 1, 7},
        {0xfffffff1u, 16, 0xffffffffu},      // does not fit: saturates
        {0xfffffff0u, 16, 0xfffffff0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " to " << c.alignment);
        EXPECT_EQ(align_u32(c.value, c.alignment), c.expected);
    }
}

TEST(ValidateTransfers, RejectsSelfEmptyAndDoubleTargets) {
    auto t = [](std::uint16_t from, std::uint16_t to, std::size_t tensor, std::uint32_t bytes) {
        // The fields are source tile, target tile, tensor and byte count.
        return Transfer{from, to, TensorId{tensor}, bytes};
    };
    struct Case {
        const char* label;
        std::vector<Transfer> transfers;
        const char* message;
    };
    // A transfer to its own tile or of zero bytes is invalid. Two sends of one tensor into one
    // target tile clash, but one tensor sent to several tiles, or several tensors into one tile,
    // is fine. Errors come back as CompileError::graph, and the earliest offending pair is
    // reported even when a later transfer is also bad.
    const Case cases[] = {
        {"empty", {}, nullptr},
        {"to itself", {t(3, 3, 0, 4)}, "invalid exchange transfer"},
        {"zero bytes", {t(1, 2, 0, 0)}, "invalid exchange transfer"},
        {"two sends into one region", {t(1, 5, 4, 8), t(2, 5, 4, 8)},
         "multiple sends target one tensor region in an epoch"},
        {"one source to many", {t(1, 5, 4, 8), t(1, 6, 4, 8)}, nullptr},
        {"many tensors into one tile", {t(1, 5, 4, 8), t(2, 5, 3, 8)}, nullptr},
        {"first offender decides", {t(1, 5, 4, 8), t(2, 5, 4, 8), t(3, 3, 1, 1)},
         "multiple sends target one tensor region in an epoch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = validate_transfers(c.transfers);
        if (c.message == nullptr) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), CompileError::graph(c.message));
        }
    }
}

Schedule small_schedule() {
    Schedule s;
    s.tile_count = 2;
    s.layouts.push_back(Layout{TensorId{0}, {0, 1}, Sharding::Rows, 16});
    s.phases.push_back(Phase::Exchange{{Transfer{0, 1, TensorId{0}, 64}}});
    KernelCommand command{1, TensorId{1}, {TensorId{0}, TensorId{0}}, {6, 1, 0},
                          SpecializationKey{"gelu", {6}, 6, "body", 16}, {{"label", "x"}}};
    s.phases.push_back(Phase::Compute{OpId{1}, {command}});
    // The Home copy on tile 0 lives forever; the staging copy on tile 1 belongs to exchange phase
    // 0 and lives for 0..1.
    s.allocations.push_back(Allocation{TensorId{0}, 0, 0x58000, 64, 0, LIVE_FOREVER, AllocationKind::Home{}});
    s.allocations.push_back(Allocation{TensorId{0}, 1, 0x50000, 64, 0, 1, AllocationKind::ExchangeStaging{0}});
    s.peak_sram = {{0, 64}, {1, 128}};
    return s;
}

TEST(ScheduleEquality, IsDeepAndOrderSensitive) {
    Schedule a = small_schedule();
    Schedule b = small_schedule();
    EXPECT_EQ(a, b);
    // Swapping two allocations breaks equality, so order counts.
    std::swap(b.allocations[0], b.allocations[1]);
    EXPECT_NE(a, b);

    Schedule c = small_schedule();
    // Metadata takes part in equality.
    c.phases[1].compute()->commands[0].metadata.set("label", "y");
    EXPECT_NE(a, c);

    // A literal label and an owned label with the same text are the same kernel name.
    Schedule d = small_schedule();
    // Labels compare by text, so an owned string equal to the literal still matches.
    d.phases[1].compute()->commands[0].specialization.operation = Label(std::string("gelu"));
    EXPECT_EQ(a, d);
    d.phases[1].compute()->commands[0].specialization.role = Label(std::string("tail"));
    EXPECT_NE(a, d);

    // The staging phase number is part of the comparison, not just the kind.
    EXPECT_NE(AllocationKind(AllocationKind::ExchangeStaging{1}),
              AllocationKind(AllocationKind::ExchangeStaging{2}));
    EXPECT_NE(AllocationKind(AllocationKind::Home{}), AllocationKind(AllocationKind::ExchangeStaging{0}));
}

TEST(SchedulePrinting, NamesEveryRecord) {
    std::ostringstream out;
    out << small_schedule();
    const std::string text = out.str();
    // Only these pieces are searched for, so the order of the printed records and any other fields
    // are not pinned; a failure prints the whole text.
    for (const char* piece : {"Layout{tensor: 0, tiles: [0, 1], sharding: Rows, alignment: 16}",
                              "Transfer{0 -> 1, tensor: 0, bytes: 64}",
                              "operation: \"gelu\"", "role: \"body\"", "label: x",
                              "address: 0x58000", "live: 0..forever", "ExchangeStaging{phase: 0}",
                              "peak_sram: {0: 64, 1: 128}"}) {
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    }
}

TEST(LabelCopies, OwnedTextSurvivesCopiesAndMoves) {
    // The text is longer than a typical small-string buffer, so the copy and the move must keep
    // heap-held text valid.
    Label original(std::string("gemm_f16_accumulate_large_rows"));
    Label copy = original;
    Label moved = std::move(original);
    EXPECT_EQ(copy.view(), "gemm_f16_accumulate_large_rows");
    EXPECT_EQ(moved, copy);
    Label small(std::string("x"));  // short strings must not dangle either
    Label small_copy = small;
    // Reassigning small after copying it shows that small_copy keeps its own text.
    small = Label("y");
    EXPECT_EQ(small_copy.view(), "x");
}

}  // namespace
}  // namespace tarn

namespace tarn {
namespace {

// Labels compare by text with string literals and with string_view as well as with other Labels.
TEST(LabelComparison, ComparesWithLiteralsAndViews) {
    Label gemm("gemm_f32");
    EXPECT_TRUE(gemm == "gemm_f32");
    EXPECT_FALSE(gemm == "gemm_f16");
    EXPECT_TRUE(gemm == std::string_view("gemm_f32"));
    EXPECT_EQ(gemm, Label(std::string("gemm_f32")));
}

}  // namespace
}  // namespace tarn

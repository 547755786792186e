// Re-planning a GEMM against a parent schedule: rotation, plan edits and relocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "compose_test_support.hpp"
#include "tarn/gemm_compose.hpp"

namespace tarn {
namespace {

using compose_test::home;
using compose_test::parent;

// Builds a one-row, 32-column child block of tensor 0 on the given tile. With the factor 2 passed
// to the rotation chooser below, each such block adds 64 bytes to its tile, the same columns × 2
// that the plain search in the next test computes.
BlockPlacement resident_block(std::uint16_t tile) {
    return BlockPlacement{.tensor = TensorId{0}, .tile = tile, .rows = 1, .columns = 32};
}

// Each case gives a parent tile count, its allocations, the index of the first allocation to
// count, and the expected rotation. The two child blocks sit on tiles 0 and 1, so rotation r moves
// them to tiles r and (r + 1) mod tiles.
TEST(ResidentTileRotation, PicksTheLeastLoadedRotationOverTheCountedAllocations) {
    const MemoryArena arena{0xa0000, 0xe8000};
    const std::vector<BlockPlacement> child = {resident_block(0), resident_block(1)};
    struct Case {
        const char* name;
        std::uint16_t tiles;
        std::vector<Allocation> allocations;
        std::size_t allocation_start;
        std::uint16_t rotation;
    };
    // In "all allocations counted", rotations 0 and 3 both peak at 1024 on tile 2 with equal sums
    // of squares, so the smaller one, 0, wins. Where no parent bytes count, every rotation gives
    // the same loads and 0 wins.
    const Case cases[] = {
        // Loads 0: (192, 64, 0, 0), 1: (128, 64, 64, 0), 2: (128, 0, 64, 64), 3: (192, 0, 0,
        // 64); 1 and 2 tie and the smaller wins.
        {"one loaded tile", 4, {home(0, 0, 0xa0000, 128)}, 0, 1},
        {"no tiles", 0, {}, 0, 0},
        // 1024 bytes on tile 2 make 0 the best, unless only the later allocation counts.
        {"all allocations counted", 4, {home(0, 2, 0xa0000, 1024), home(1, 0, 0xa0000, 128)}, 0, 0},
        {"early allocation skipped",
         4,
         {home(0, 2, 0xa0000, 1024), home(1, 0, 0xa0000, 128)},
         1,
         1},
        {"start past the end", 4, {home(0, 0, 0xa0000, 128)}, 7, 0},
        {"bytes outside the arena", 4, {home(0, 0, 0x90000, 128)}, 0, 0},
        {"dead storage still counts", 4, {home(0, 0, 0xa0000, 128, 0, 1)}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Schedule schedule = parent(c.tiles, 1, c.allocations);
        // Only bytes inside the arena span count, as "bytes outside the arena" shows. Every
        // allocation before allocation_start is skipped, so a start past the end counts none.
        EXPECT_EQ(choose_resident_tile_rotation_in_arenas(schedule, child, 2, std::span(&arena, 1),
                                                          c.allocation_start),
                  c.rotation);
    }
}

// The choice against a plain search of every rotation: the least maximum load, then the
// least sum of squared loads, then the smallest rotation.
TEST(ResidentTileRotation, MatchesAPlainSearchOverRandomLoads) {
    // The generator is seeded, so each of the 300 rounds can be repeated. The tile count runs from
    // 1 to 24, so there is always at least one rotation to compare.
    const MemoryArena arena{0xa0000, 0xe8000};
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        const auto tiles = static_cast<std::uint16_t>(1 + random() % 24);
        std::vector<Allocation> allocations;
        // Holds, per tile, the bytes of the single allocation placed there, or 0 where the draw
        // gave no bytes and nothing was pushed.
        std::vector<std::uint64_t> parent_load(tiles, 0);
        for (std::uint16_t tile = 0; tile < tiles; ++tile) {
            // Few distinct sizes, so that ties between rotations are common.
            const auto bytes = static_cast<std::uint32_t>(64 * (random() % 4));
            if (bytes != 0) {
                allocations.push_back(home(tile, tile, 0xa0000, bytes));
                parent_load[tile] = bytes;
            }
        }
        std::vector<BlockPlacement> child;
        std::vector<std::uint64_t> child_load(tiles, 0);
        // Zero to five child blocks, each on a random tile with 16, 32 or 48 columns. Several may
        // land on one tile, so child_load accumulates rather than assigns.
        const auto blocks = static_cast<std::uint32_t>(random() % 6);
        for (std::uint32_t b = 0; b < blocks; ++b) {
            const auto tile = static_cast<std::uint16_t>(random() % tiles);
            const auto columns = static_cast<std::uint16_t>(16 * (1 + random() % 3));
            child.push_back(
                BlockPlacement{.tensor = TensorId{0}, .tile = tile, .rows = 1, .columns = columns});
            // Two bytes per column, matching the 2 passed to the chooser below.
            child_load[tile] += std::uint64_t{child.back().columns} * 2;
        }
        // Tuples compare lexicographically, so std::min keeps the least maximum, then the least
        // squared sum, then the smallest rotation. The maximum starts at the largest uint64, so
        // the first rotation always replaces it.
        std::tuple<std::uint64_t, std::uint64_t, std::uint16_t> best{
            std::numeric_limits<std::uint64_t>::max(), 0, 0};
        for (std::uint16_t rotation = 0; rotation < tiles; ++rotation) {
            std::uint64_t maximum = 0;
            std::uint64_t squared = 0;
            for (std::uint16_t tile = 0; tile < tiles; ++tile) {
                // A rotation moves a block from tile s to (s + rotation) mod tiles, so tile t
                // receives the child load of (t - rotation) mod tiles. Adding tiles first keeps
                // the difference non-negative: with 4 tiles and rotation 1, tile 0 takes the load
                // of tile 3.
                const auto source = static_cast<std::uint16_t>((tile + tiles - rotation) % tiles);
                const std::uint64_t load = parent_load[tile] + child_load[source];
                maximum = std::max(maximum, load);
                squared += load * load;
            }
            best = std::min(best, std::make_tuple(maximum, squared, rotation));
        }
        SCOPED_TRACE(round);
        // The parent gets the same allocations, all at 0xa0000 inside the arena, and counting
        // starts at index 0, so every parent byte counts.
        EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent(tiles, 1, allocations), child, 2,
                                                          std::span(&arena, 1), 0),
                  std::get<2>(best));
    }
}

// Shared 4-tile FP16 plan for the plan-edit tests. After a failed EXPECT, value_or returns an
// empty plan so the caller's comparisons fail instead of value() throwing.
BlockedGemmPlan small_plan() {
    // 2 row blocks x 2 inner blocks on 4 tiles: every tile holds something.
    auto plan = plan_blocked_gemm(compose_test::f16(24, 128, 128, 64, 12, 4));
    EXPECT_TRUE(plan.has_value());
    return plan.value_or(BlockedGemmPlan{});
}

// Rotating by 0 leaves the plan equal. Rotating by 3 and then by 1 adds up to 4, a full turn on 4
// tiles, so the plan must come back equal; in between, each output block and allocation sits at
// (tile + 3) mod 4.
TEST(RotateGemmPlanTiles, MovesEveryTileAndRoundTrips) {
    const BlockedGemmPlan original = small_plan();
    BlockedGemmPlan plan = original;
    ASSERT_TRUE(rotate_gemm_plan_tiles(plan, 0));
    EXPECT_EQ(plan, original);

    ASSERT_TRUE(rotate_gemm_plan_tiles(plan, 3));
    for (std::size_t i = 0; i < plan.output.size(); ++i) {
        EXPECT_EQ(plan.output[i].tile, (original.output[i].tile + 3) % 4);
    }
    for (std::size_t i = 0; i < plan.schedule.allocations.size(); ++i) {
        EXPECT_EQ(plan.schedule.allocations[i].tile,
                  (original.schedule.allocations[i].tile + 3) % 4);
    }
    // The rotated plan must differ here, so equality after the round trip is not trivially true.
    EXPECT_NE(plan, original);
    ASSERT_TRUE(rotate_gemm_plan_tiles(plan, 1));
    EXPECT_EQ(plan, original);
}

TEST(RotateGemmPlanTiles, RejectsPeakEntriesThatCollideAndChangesNothing) {
    BlockedGemmPlan plan = small_plan();
    // On 4 tiles, both 0 and 4 map to 1 under a rotation by 1, so the rotated peak entries would
    // share a key. The call must fail and leave the plan exactly as it was.
    plan.schedule.peak_sram = {{0, 10}, {4, 20}};
    const BlockedGemmPlan before = plan;
    const auto rotated = rotate_gemm_plan_tiles(plan, 1);
    ASSERT_FALSE(rotated);
    EXPECT_EQ(rotated.error(),
              CompileError::graph("GEMM tile rotation produced duplicate peak SRAM entries"));
    EXPECT_EQ(plan, before);
}

// Offset 0 is a no-op. Offset 100 adds 100 to every tensor ID in the placements and compute
// commands, so the first left block moves from tensor 0 to 100.
TEST(RemapGemmTensors, ShiftsEveryTensorOrNothing) {
    const BlockedGemmPlan original = small_plan();
    BlockedGemmPlan plan = original;
    ASSERT_TRUE(remap_gemm_tensors(plan, 0));
    EXPECT_EQ(plan, original);

    ASSERT_TRUE(remap_gemm_tensors(plan, 100));
    EXPECT_EQ(plan.left.front().tensor.value, 100u);
    EXPECT_EQ(plan.output.front().tensor.value, original.output.front().tensor.value + 100);
    for (std::size_t p = 0; p < plan.schedule.phases.size(); ++p) {
        // Only compute phases carry commands. Each command's output and second input must both
        // move by the same offset.
        if (const auto* compute = plan.schedule.phases[p].compute()) {
            const auto& before = original.schedule.phases[p].compute()->commands;
            for (std::size_t c = 0; c < compute->commands.size(); ++c) {
                EXPECT_EQ(compute->commands[c].output.value, before[c].output.value + 100);
                EXPECT_EQ(compute->commands[c].inputs[1].value, before[c].inputs[1].value + 100);
            }
        }
    }

    plan = original;
    // Adding max - 3 overflows for any tensor ID above 3. The error must come before any ID
    // changes, so the plan stays equal to the original.
    const auto overflow = remap_gemm_tensors(plan, std::numeric_limits<std::size_t>::max() - 3);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(), CompileError::graph("GEMM tensor ID overflow"));
    EXPECT_EQ(plan, original);
}

TEST(AppendedGemmLifetimes, LeftBlocksEndWithTheGemmAndOutputBlocksStartAfterPhaseZero) {
    const BlockedGemmPlan original = small_plan();
    BlockedGemmPlan plan = original;
    // The expected result is built from the original plan. Home allocations of left tensors live
    // until phases.size(), and home allocations of output tensors that started at phase 0 now
    // start at 1. Every other allocation stays unchanged.
    prepare_appended_gemm_lifetimes(plan);
    std::unordered_set<TensorId> left;
    std::unordered_set<TensorId> output;
    for (const BlockPlacement& block : plan.left) {
        left.insert(block.tensor);
    }
    for (const BlockPlacement& block : plan.output) {
        output.insert(block.tensor);
    }
    for (std::size_t i = 0; i < plan.schedule.allocations.size(); ++i) {
        const Allocation& after = plan.schedule.allocations[i];
        Allocation expected = original.schedule.allocations[i];
        // Non-home allocations of the same tensors keep their original lifetimes.
        if (expected.kind.is_home() && left.contains(expected.tensor)) {
            expected.live_until = plan.schedule.phases.size();
        }
        if (expected.kind.is_home() && output.contains(expected.tensor) &&
            expected.live_from == 0) {
            expected.live_from = 1;
        }
        EXPECT_EQ(after, expected) << "allocation " << i;
    }

    Schedule schedule = plan.schedule;
    // Only home allocations of tensors in the given set move their start to 7; all others keep the
    // start they had after preparation.
    set_appended_gemm_left_start(schedule, left, 7);
    for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
        const Allocation& a = schedule.allocations[i];
        const bool left_home = a.kind.is_home() && left.contains(a.tensor);
        EXPECT_EQ(a.live_from, left_home ? 7 : plan.schedule.allocations[i].live_from);
    }
}

// Builds a policy from the resident and transient arena lists; the default assignment is Balanced.
MemoryPolicy policy(std::vector<MemoryArena> resident, std::vector<MemoryArena> transient,
                    ResidentTileAssignment assignment = ResidentTileAssignment::Balanced{}) {
    return MemoryPolicy{.resident = std::move(resident),
                        .transient = std::move(transient),
                        .resident_tile_assignment = assignment};
}

// Each case changes one input of an otherwise valid 2-tile FP16 setup. The parent has 2 tiles and
// no allocations, and each error must match exactly.
TEST(AppendedGemm, RejectsWhatItCannotPlan) {
    const MemoryArena arena{0xb0000, 0xe8000};
    BlockedGemmConfig f32 = compose_test::f16(12, 64, 64, 64, 12, 2);
    f32.data_type = GemmDataType::F32{};
    BlockedGemmConfig no_row_block = compose_test::f16(12, 64, 64, 64, 12, 2);
    no_row_block.row_block_dimension = 0;
    struct Case {
        const char* name;
        BlockedGemmConfig config;
        MemoryPolicy memory;
        CompileError error;
    };
    // The 4-tile case exceeds the parent's 2, and the policy case has a transient arena ending
    // past 0xe8000. The weight case offers 0x1000 bytes for an 8192-byte tensor, and the transient
    // case 0x400 = 1024 bytes for 1536. A planner error passes through unchanged.
    const Case cases[] = {
        {"F32", f32, policy({arena}, {arena}),
         CompileError::graph("appended GEMM requires an FP16 GEMM")},
        {"more tiles than the parent", compose_test::f16(12, 64, 64, 64, 12, 4),
         policy({arena}, {arena}),
         CompileError::graph("appended GEMM needs 4 tiles but the schedule has 2")},
        {"no arena", compose_test::f16(12, 64, 64, 64, 12, 2), policy({}, {}),
         CompileError::memory("appended GEMM requires at least one SRAM arena")},
        {"arena past the end of SRAM", compose_test::f16(12, 64, 64, 64, 12, 2),
         policy({arena}, {{0xb0000, 0xf0000}}), CompileError::memory("invalid tile-memory policy")},
        // The 8192-byte weight (tensor 1) is the largest region and is placed first.
        {"weight too large", compose_test::f16(12, 64, 64, 64, 12, 2),
         policy({{0xe7000, 0xe8000}}, {arena}),
         CompileError::memory("cannot place 8192-byte resident GEMM tensor 1 on tile 1: SRAM "
                              "allocation failed: no arena can hold a 8192-byte SRAM allocation")},
        {"transient arena full", compose_test::f16(12, 64, 64, 64, 12, 2),
         policy({arena}, {{0xb0000, 0xb0400}}),
         CompileError::memory("cannot place 1536-byte transient GEMM tensor 0 on tile 0: SRAM "
                              "allocation failed: no arena can hold a 1536-byte SRAM allocation")},
        {"planner error", no_row_block, policy({arena}, {arena}),
         CompileError::graph("blocked GEMM requires a non-zero row block")},
    };
    const Schedule schedule = parent(2, 1, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan =
            plan_appended_blocked_gemm_with_memory_policy(schedule, c.config, c.memory);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), c.error);
    }
}

TEST(AppendedGemm, EqualSizedRegionsKeepTheOrderLeftOutputRight) {
    // 12 x 128 x 64 on 2 tiles: tile 1 holds left block (0, 1) and the output block, both
    // 1536 bytes; the left block was created first and gets the lower address.
    const BlockedGemmConfig config = compose_test::f16(12, 128, 64, 64, 12, 2);
    const MemoryArena arena{0xc0000, 0xe8000};
    const auto plan = plan_appended_blocked_gemm_with_memory_policy(
        parent(2, 1, {}), config, policy({arena}, {arena}, ResidentTileAssignment::Fixed{}));
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->left.size(), 2u);
    ASSERT_EQ(plan->output.size(), 1u);
    EXPECT_EQ(plan->left[1].tile, 1);
    EXPECT_EQ(plan->output[0].tile, 1);
    EXPECT_EQ(plan->left[1].address, 0xc0000u);
    // The output block follows the left block: 0xc0000 + 0x600 (1536) = 0xc0600. The 8192-byte
    // weight sits 0x2000 below 0xe8000.
    EXPECT_EQ(plan->output[0].address, 0xc0600u);
    // Weights take the top of the resident arena.
    EXPECT_EQ(plan->right[1].address, 0xe6000u);
    // An empty string from lowering_error is the success check.
    EXPECT_EQ(compose_test::lowering_error(plan->schedule), "");
}

TEST(AppendedGemm, TheAssignmentRuleDecidesTheWeightTile) {
    // An early allocation nearly fills tile 1; a later 128-byte one sits on tile 0. The
    // plan puts its one weight block on tile 1.
    const Schedule schedule =
        parent(2, 1, {home(0, 1, 0xa0000, 0x40000), home(1, 0, 0xa0000, 128)});
    const BlockedGemmConfig config = compose_test::f16(12, 64, 64, 64, 12, 2);
    const MemoryArena arena{0xa0000, 0xe8000};
    const auto plan_with = [&](ResidentTileAssignment assignment) {
        auto plan = plan_appended_blocked_gemm_with_memory_policy(
            schedule, config, policy({arena}, {arena}, assignment));
        EXPECT_TRUE(plan) << plan.error();
        return plan.value_or(BlockedGemmPlan{});
    };

    // Balanced counts every allocation, so tile 1's 0x40000 bytes push the weight to tile 0. Fixed
    // keeps the plan's own tile 1.
    EXPECT_EQ(plan_with(ResidentTileAssignment::Balanced{}).right.at(0).tile, 0);
    EXPECT_EQ(plan_with(ResidentTileAssignment::Fixed{}).right.at(0).tile, 1);

    // Counting only the later allocation, tile 1 looks empty and keeps the weight, which
    // still keeps clear of the skipped allocation.
    const BlockedGemmPlan window = plan_with(ResidentTileAssignment::WindowBalanced{1});
    EXPECT_EQ(window.right.at(0).tile, 1);
    // The window ignores allocation 0 when it picks the tile, but placement still avoids it: the
    // weight must start at or above 0xe0000, where that allocation ends.
    EXPECT_GE(window.right.at(0).address, 0xe0000u);
    for (const Allocation& a : window.schedule.allocations) {
        // Every live home on tile 1 must lie wholly above the early allocation's end or wholly
        // below its start.
        if (a.tile == 1 && a.kind.is_home() && a.live_from < a.live_until) {
            EXPECT_TRUE(a.address >= 0xe0000 || a.end() <= 0xa0000) << a;
        }
    }
}

TEST(AppendedGemm, AWeightNeverLandsOnATransientBlockPlacedOverDeadStorage) {
    // Tile 1: a resident block below 0xb0000 and dead storage inside [0xb0000, 0xb1800),
    // where the 6144-byte output block lands. Inserted without merging, that block would
    // sit unsorted beside the dead interval in the all-time table, and the weight's
    // downward search would take 0xb1000, inside the output block.
    const Schedule schedule =
        parent(2, 1, {home(0, 1, 0xa8000, 0x8000), home(1, 1, 0xb0100, 0x100, 0, 1)});
    BlockedGemmConfig config = compose_test::f16(48, 64, 64, 64, 48, 2);
    config.data_base = 0xa0000;
    config.data_type = GemmDataType::F16F8Weights{1};
    const auto plan = plan_appended_blocked_gemm_with_memory_policy(
        schedule, config,
        policy({{0xa8000, 0xb2000}, {0xc0000, 0xc2000}}, {{0xa8000, 0xb2000}},
               ResidentTileAssignment::Fixed{}));
    // The resident block fills 0xa8000..0xb0000 and the output block 0xb0000..0xb1800. That leaves
    // 2048 bytes in the first arena, less than the 64 × 64 one-byte weight of 4096 bytes. The
    // weight therefore goes to the top of the second arena: 0xc2000 - 0x1000 = 0xc1000.
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->output[0].tile, 1);
    EXPECT_EQ(plan->output[0].address, 0xb0000u);
    EXPECT_EQ(plan->right[0].tile, 1);
    EXPECT_EQ(plan->right[0].address, 0xc1000u);
}

TEST(AppendedGemm, NoBlockLandsInTheExchangeWindow) {
    // Arenas reaching into the window keep their part above it.
    const BlockedGemmConfig config = compose_test::f16(12, 64, 64, 64, 12, 2);
    // The arena 0x48000..0x60000 straddles the window 0x50000..0x58000, leaving 0x8000 bytes below
    // it and 0x8000 above.
    const MemoryArena low{0x48000, 0x60000};
    const auto plan = plan_appended_blocked_gemm_with_memory_policy(
        parent(2, 1, {}), config, policy({low}, {low}, ResidentTileAssignment::Fixed{}));
    ASSERT_TRUE(plan) << plan.error();
    // The left block takes the arena's bottom, 0x48000, and the weight its top, 0x60000 - 8192 =
    // 0x5e000; both lie outside the window.
    EXPECT_EQ(plan->left[0].address, 0x48000u);
    EXPECT_EQ(plan->right[0].address, 0x60000u - 8192);
    for (const Allocation& a : plan->schedule.allocations) {
        if (a.kind.is_home()) {
            // Every home must end at or below 0x50000 or start at or above 0x58000.
            EXPECT_TRUE(a.end() <= 0x50000 || a.address >= 0x58000) << a;
        }
    }

    // An arena lying wholly inside the window leaves no room at all. The 8192-byte weight, tensor
    // 1, is placed first and reports the failure.
    const MemoryArena window_only{0x50000, 0x58000};
    const auto none = plan_appended_blocked_gemm_with_memory_policy(
        parent(2, 1, {}), config, policy({window_only}, {window_only}));
    ASSERT_FALSE(none);
    EXPECT_EQ(
        none.error(),
        CompileError::memory("cannot place 8192-byte resident GEMM tensor 1 on tile 1: SRAM "
                             "allocation failed: no arena can hold a 8192-byte SRAM allocation"));
}

TEST(AppendedGemm, EvacuatedRowsMoveWithTheirOutputBlock) {
    // 256-row output blocks are evacuated in two chunks; each chunk's final place must be
    // inside the relocated block.
    const BlockedGemmConfig config = compose_test::f16(256, 64, 64, 32, 256, 2);
    const MemoryArena arena{0xc0000, 0xe8000};
    const auto plan = plan_appended_blocked_gemm_with_memory_policy(parent(2, 1, {}), config,
                                                                    policy({arena}, {arena}));
    ASSERT_TRUE(plan) << plan.error();
    const BlockPlacement& output = plan->output.at(0);
    // 256 rows × 64 columns × 2 bytes = 32768 bytes past the block's address.
    const std::uint32_t block_end = output.address + 256u * 64 * 2;
    int chunks = 0;
    for (const Allocation& a : plan->schedule.allocations) {
        // The chunks are the homes on the output tile that start after phase 0 and live forever.
        // Each must lie inside [output.address, block_end).
        if (a.kind.is_home() && a.tile == output.tile && a.live_from > 0 &&
            a.live_until == LIVE_FOREVER) {
            ++chunks;
            EXPECT_GE(a.address, output.address) << a;
            EXPECT_LE(a.end(), block_end) << a;
        }
    }
    EXPECT_EQ(chunks, 2);
    EXPECT_EQ(compose_test::lowering_error(plan->schedule), "");
}

}  // namespace
}  // namespace tarn

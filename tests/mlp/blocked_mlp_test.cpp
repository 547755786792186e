#include <gtest/gtest.h>

#include <string>

#include "mlp_test_support.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/lowering.hpp"
#include "tarn/mlp.hpp"
#include "tarn/verify.hpp"

namespace tarn {
namespace {

using mlp_test::final_sources;
using mlp_test::mlp;
using mlp_test::phases_starting_with;
using mlp_test::schedule_violations;

bool same_layout(const BlockPlacement& a, const BlockPlacement& b) {
    return a.row_start == b.row_start && a.rows == b.rows && a.column_start == b.column_start &&
           a.columns == b.columns && a.block_row == b.block_row && a.block_column == b.block_column;
}

// The eight-layer 512 x 2048 plan on the whole card is checked with these invariants by
// bench_mlp_plan (BM_PlanAndCheckMlpOnTheCard): in a debug build it takes longer than all
// the other MLP tests together.

// A one-layer MLP is its GEMM, evacuation and copy included, then the final activation.
TEST(BlockedMlp, OneLayerIsItsGemmThenOneTransition) {
    struct Case {
        const char* name;
        GemmDataType data_type;
        const char* kernel;
    };
    const Case cases[] = {
        {"F32", GemmDataType::F32{}, "gelu_c16_to_a8"},
        {"F16", GemmDataType::F16{}, "gelu_f16_c16_to_a16"},
        {"F16F8Weights", GemmDataType::F16F8Weights{-3}, "gelu_f16_c16_to_a16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockedMlpConfig config = mlp(1, 100, 128, 6, c.data_type);
        ASSERT_NE(config.row_block_dimension, 0);
        const auto plan = plan_blocked_mlp(config);
        ASSERT_TRUE(plan) << plan.error();
        const auto gemm =
            plan_blocked_gemm(BlockedGemmConfig{.rows = 100,
                                                .inner_dimension = 128,
                                                .columns = 128,
                                                .block_dimension = 64,
                                                .inner_block_dimension = 64,
                                                .row_block_dimension = config.row_block_dimension,
                                                .tile_count = 6,
                                                .data_base = 0xa0000,
                                                .data_limit = 0xe8000,
                                                .data_type = c.data_type,
                                                .retain_profile_metadata = true});
        ASSERT_TRUE(gemm) << gemm.error();
        const Schedule& schedule = plan->schedule;
        const std::size_t gemm_phases = gemm->schedule.phases.size();
        ASSERT_EQ(schedule.phases.size(), gemm_phases + 2);
        // The GEMM's own allocations come first, unchanged: layer 0 keeps its numbering.
        ASSERT_GE(schedule.allocations.size(), gemm->schedule.allocations.size());
        EXPECT_TRUE(std::equal(gemm->schedule.allocations.begin(), gemm->schedule.allocations.end(),
                               schedule.allocations.begin()));
        EXPECT_EQ(phases_starting_with(schedule, "copy_u64"),
                  std::vector<std::size_t>{gemm_phases - 1});
        EXPECT_EQ(phases_starting_with(schedule, c.kernel),
                  std::vector<std::size_t>{gemm_phases + 1});
        EXPECT_EQ(plan->input, gemm->left);
        EXPECT_EQ(plan->weights, std::vector<std::vector<BlockPlacement>>{gemm->right});

        // The output continues the numbering after the GEMM's largest tensor and is dealt
        // round-robin from tile 0 above the GEMM's resident range.
        std::size_t largest = 0;
        std::uint32_t resident_end = 0;
        for (const Allocation& a : gemm->schedule.allocations) {
            largest = std::max(largest, a.tensor.value);
            if (a.live_from == 0 && a.live_until == LIVE_FOREVER) {
                resident_end = std::max(resident_end, static_cast<std::uint32_t>(a.end()));
            }
        }
        const std::uint32_t output_base = align_u32(resident_end, 32);
        ASSERT_EQ(plan->output.size(), gemm->output.size());
        for (std::size_t i = 0; i < plan->output.size(); ++i) {
            const BlockPlacement& out = plan->output[i];
            EXPECT_EQ(out.tensor.value, largest + 1 + i);
            EXPECT_EQ(out.tile, i % 6);
            EXPECT_TRUE(same_layout(out, gemm->output[i]));
        }
        EXPECT_EQ(plan->output[0].address, output_base);
        const auto* final_phase = schedule.phases.back().compute();
        ASSERT_NE(final_phase, nullptr);
        for (const KernelCommand& command : final_phase->commands) {
            EXPECT_EQ(command.specialization.role, "layer-0");
            EXPECT_EQ(command.metadata.text("label"), "MLP layer 0 GeLU");
        }
        EXPECT_EQ(schedule_violations(schedule, final_sources(schedule)),
                  std::vector<std::string>{});
        EXPECT_EQ(mlp_test::hazards(schedule), std::vector<Hazard>{});
        const auto programs = schedule.lower_tile_programs(exchange::Topology::brisa());
        ASSERT_TRUE(programs) << programs.error();
    }
}

// Four layers on a few tiles: layer labels, metadata and roles, and the lifetimes of the
// fused boundaries.
class FourLayers : public ::testing::Test {
  protected:
    void SetUp() override {
        auto planned = plan_blocked_mlp(mlp(4, 60, 128, 8));
        ASSERT_TRUE(planned) << planned.error();
        plan = std::move(*planned);
        transitions = phases_starting_with(plan.schedule, "gelu_c16_to_a8");
        ASSERT_EQ(transitions.size(), 4u);
    }

    // Returns the commands of the compute phase `phase`.
    const std::vector<KernelCommand>& commands(std::size_t phase) const {
        return plan.schedule.phases.at(phase).compute()->commands;
    }

    BlockedMlpPlan plan;
    std::vector<std::size_t> transitions;
};

TEST_F(FourLayers, GemmCommandsCarryTheirLayer) {
    // Layer 2's GEMM phases lie between the transitions after layers 1 and 2.
    std::size_t gemm_commands = 0;
    for (std::size_t p = transitions[1] + 1; p < transitions[2] - 1; ++p) {
        if (plan.schedule.phases[p].exchange() != nullptr) {
            continue;
        }
        for (const KernelCommand& command : commands(p)) {
            ++gemm_commands;
            EXPECT_EQ(command.metadata.text("layer"), "2");
            EXPECT_EQ(command.metadata.text("label"),
                      fmt::format("MLP layer 2: GEMM block ({}, {}) inner block {}",
                                  *command.metadata.text("output_block_row"),
                                  *command.metadata.text("output_block_column"),
                                  *command.metadata.text("inner_block")));
        }
    }
    EXPECT_GT(gemm_commands, 0u);
}

TEST_F(FourLayers, TransitionsAreLabelledAfterTheLayerTheyFollow) {
    for (std::size_t layer = 0; layer < 4; ++layer) {
        SCOPED_TRACE(layer);
        ASSERT_NE(plan.schedule.phases.at(transitions[layer] - 1).exchange(), nullptr);
        for (const KernelCommand& command : commands(transitions[layer])) {
            EXPECT_EQ(command.specialization.role.str(), fmt::format("layer-{}", layer));
            EXPECT_EQ(command.metadata.text("label"), fmt::format("MLP layer {} GeLU", layer));
            EXPECT_EQ(command.metadata.text("layer"), std::to_string(layer));
        }
    }
    // The final transition follows the last layer's output copy.
    EXPECT_EQ(transitions.back(), plan.schedule.phases.size() - 1);
    EXPECT_EQ(phases_starting_with(plan.schedule, "copy_u64"),
              std::vector<std::size_t>{transitions.back() - 2});
}

TEST_F(FourLayers, FusedBoundariesReadAccumulatorsInPlace) {
    for (std::size_t layer = 0; layer < 3; ++layer) {
        SCOPED_TRACE(layer);
        const std::size_t compute_phase = transitions[layer];
        // Left block i of the next layer lies where output block i was accumulated.
        EXPECT_TRUE(plan.schedule.phases[compute_phase - 1].exchange()->transfers.empty());
        for (const KernelCommand& command : commands(compute_phase)) {
            const TensorId accumulator = command.inputs.front();
            const auto home = std::find_if(
                plan.schedule.allocations.begin(), plan.schedule.allocations.end(),
                [&](const Allocation& a) {
                    return a.tensor == accumulator && a.tile == command.tile && a.kind.is_home();
                });
            ASSERT_NE(home, plan.schedule.allocations.end());
            EXPECT_EQ(home->address, 0x80000u);
            // Live from the layer's first phase through the transition's compute phase.
            EXPECT_EQ(home->live_from, layer == 0 ? 0 : transitions[layer - 1] + 1);
            EXPECT_EQ(home->live_until, compute_phase + 1);
        }
    }
}

TEST_F(FourLayers, LaterLayersStartTheirStorageAtTheirOwnFirstPhase) {
    // Layer 1's tensors start with its input blocks, the outputs of the first transition.
    std::size_t layer1_first_tensor = SIZE_MAX;
    for (const KernelCommand& command : commands(transitions[0])) {
        layer1_first_tensor = std::min(layer1_first_tensor, command.output.value);
    }
    // Only whole-program storage of layers 1 to 3 may be live from phase 0; everything
    // else of theirs starts after the transition before the layer.
    std::size_t later = 0;
    for (const Allocation& a : plan.schedule.allocations) {
        const bool resident = a.live_from == 0 && a.live_until == LIVE_FOREVER;
        if (a.tensor.value >= layer1_first_tensor && !resident) {
            ++later;
            EXPECT_GT(a.live_from, transitions[0]) << a;
        }
    }
    EXPECT_GT(later, 0u);
    EXPECT_EQ(schedule_violations(plan.schedule, final_sources(plan.schedule)),
              std::vector<std::string>{});
    // The verifier also sees every accumulator hold its data until the transition reads it.
    EXPECT_EQ(verify_schedule(plan.schedule), std::vector<Hazard>{});
}

TEST_F(FourLayers, LowersOnTheCard) {
    const auto programs = plan.schedule.lower_tile_programs(exchange::Topology::brisa());
    ASSERT_TRUE(programs) << programs.error();
    EXPECT_EQ(programs->size(), 8u);
}

TEST(BlockedMlp, PlanningIsRepeatable) {
    const BlockedMlpConfig config = mlp(3, 40, 192, 12, GemmDataType::F16{});
    const auto first = plan_blocked_mlp(config);
    const auto second = plan_blocked_mlp(config);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
}

// A multi-wave last layer homes two output blocks on tiles that also receive two MLP
// output blocks: both land in the exchange window, one after the other.
TEST(BlockedMlp, LastLayerMayRunSeveralWaves) {
    BlockedMlpConfig config = mlp(1, 48, 128, 4);
    config.row_block_dimension = 12;  // 4 row blocks x 2 column blocks on 4 tiles: 2 waves
    const auto plan = plan_blocked_mlp(config);
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->output.size(), 8u);
    const Schedule& schedule = plan->schedule;
    const auto& transfers = schedule.phases[schedule.phases.size() - 2].exchange()->transfers;
    ASSERT_EQ(transfers.size(), 8u);
    std::map<std::uint16_t, std::vector<std::uint32_t>> staged;
    for (const Allocation& a : schedule.allocations) {
        if (a.kind.staging() != nullptr && a.live_from == schedule.phases.size() - 2) {
            staged[a.tile].push_back(a.address);
        }
    }
    const std::uint32_t bytes = 12 * 64 * 4;
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
        EXPECT_EQ(staged[tile], (std::vector<std::uint32_t>{0x50000, 0x50000 + bytes})) << tile;
    }
    EXPECT_EQ(schedule_violations(schedule, final_sources(schedule)), std::vector<std::string>{});
    EXPECT_EQ(verify_schedule(schedule), std::vector<Hazard>{});
    const auto programs = schedule.lower_tile_programs(exchange::Topology::brisa());
    ASSERT_TRUE(programs) << programs.error();

    config.layers = 2;
    const auto fused = plan_blocked_mlp(config);
    ASSERT_FALSE(fused);
    EXPECT_EQ(fused.error(),
              CompileError::graph("MLP accumulator forwarding requires a single-wave GEMM"));
}

TEST(BlockedMlp, RejectsConfigurationsItCannotPlan) {
    const BlockedMlpConfig base = mlp(2, 60, 128, 8);
    const auto with = [&](auto&& edit) {
        BlockedMlpConfig config = base;
        edit(config);
        return config;
    };
    // Where layer 0 ends (rounded to 32 bytes) on its fullest tile: the output of a
    // one-layer MLP starts there.
    const auto one_layer = plan_blocked_mlp(with([](auto& c) { c.layers = 1; }));
    ASSERT_TRUE(one_layer) << one_layer.error();
    const std::uint32_t stride = one_layer->output.front().address - base.data_base;
    // Where the two-layer output starts, and where it ends on tile 0.
    const auto two_layers = plan_blocked_mlp(base);
    ASSERT_TRUE(two_layers) << two_layers.error();
    const std::uint32_t output_base = two_layers->output.front().address;
    const auto tile0_output_bytes = [](const BlockedMlpPlan& plan) {
        std::uint32_t bytes = 0;
        for (const BlockPlacement& block : plan.output) {
            bytes += block.tile == 0 ? block.rows * block.columns * 4u : 0u;
        }
        return bytes;
    };

    struct Case {
        std::string name;
        BlockedMlpConfig config;
        CompileError error;
    };
    const Case cases[] = {
        {"no layers", with([](auto& c) { c.layers = 0; }),
         CompileError::graph("blocked MLP requires at least one layer")},
        {"GEMM error as is", with([](auto& c) { c.width = 100; }),
         CompileError::graph(
             "blocked GEMM requires a supported column block and inner blocks divisible by 8")},
        // Inner blocks of 32 columns: the GEMM outputs cannot become the next inputs.
        {"inner block differs", with([](auto& c) { c.inner_block_dimension = 32; }),
         CompileError::graph("MLP activation block counts differ between layers")},
        // Layer 0 fits exactly; layer 1 would start at the limit.
        {"second layer has no room", with([&](auto& c) { c.data_limit = base.data_base + stride; }),
         CompileError::memory(fmt::format("MLP layer 1 has no room below the data limit: its "
                                          "data base {:#x} reaches {:#x}",
                                          base.data_base + stride, base.data_base + stride))},
        // A one-layer MLP may use 32-column inner blocks; a 65-row output block is then
        // 16640 bytes and the final transition would have to send it whole.
        {"activation block beyond one transfer", with([](auto& c) {
             c.layers = 1;
             c.batch = 130;
             c.inner_block_dimension = 32;
             c.row_block_dimension = 65;
         }),
         CompileError::graph("MLP activation blocks of 16640 bytes exceed one exchange transfer")},
        {"output exhausts a tile", with([&](auto& c) { c.data_limit = output_base + 32; }),
         CompileError::memory(fmt::format("MLP resident data exhausts tile 0: {:#x} exceeds {:#x}",
                                          output_base + tile0_output_bytes(*two_layers),
                                          output_base + 32))},
        // Stacked up from low memory, the layer ends just below the accumulators and the
        // output would sit on them.
        {"output reaches the interleaved element", with([&](auto& c) {
             c.layers = 1;
             c.data_base = 0x80000 - stride;
         }),
         CompileError::memory(fmt::format("MLP output on tile 0 overlaps the exchange window or "
                                          "the interleaved memory element: 0x80000..{:#x}",
                                          0x80000 + tile0_output_bytes(*one_layer)))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = plan_blocked_mlp(c.config);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), c.error);
    }
}

// FP32, batch 24, width 128, 64-column blocks, row block 12: the small MLP of the
// storage cases below.
BlockedMlpConfig small_mlp(std::uint16_t layers, std::uint16_t inner_block, std::uint16_t tiles,
                           std::uint32_t data_base, std::uint32_t data_limit) {
    return BlockedMlpConfig{.batch = 24,
                            .width = 128,
                            .layers = layers,
                            .block_dimension = 64,
                            .inner_block_dimension = inner_block,
                            .row_block_dimension = 12,
                            .tile_count = tiles,
                            .data_base = data_base,
                            .data_limit = data_limit,
                            .data_type = GemmDataType::F32{}};
}

// A limit past the end of tile SRAM is refused up front; read as 0xe8000 it would have
// let the output be placed against the wrong bound and run off the tile.
TEST(BlockedMlp, RefusesADataLimitPastTileSram) {
    struct Case {
        const char* name;
        BlockedMlpConfig config;
        CompileError error;
    };
    const Case cases[] = {
        {"one layer", small_mlp(1, 64, 4, 0xe2000, 0xf0000),
         CompileError::memory("MLP data arena 0xe2000..0xf0000 ends beyond tile SRAM at 0xe8000")},
        {"two layers", small_mlp(2, 64, 4, 0xdd000, 0xf0000),
         CompileError::memory("MLP data arena 0xdd000..0xf0000 ends beyond tile SRAM at 0xe8000")},
        {"one word past", small_mlp(1, 64, 4, 0xa0000, 0xe8004),
         CompileError::memory("MLP data arena 0xa0000..0xe8004 ends beyond tile SRAM at 0xe8000")},
        // At the end of SRAM itself the output is measured against it.
        {"limit at the end of SRAM", small_mlp(1, 64, 4, 0xe2000, 0xe8000),
         CompileError::memory("MLP resident data exhausts tile 0: 0xe8400 exceeds 0xe8000")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = plan_blocked_mlp(c.config);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), c.error);
    }
}

// With the data arena starting inside the exchange window, the input blocks stay
// resident there; the final transition's two 3072-byte blocks per tile would reach them
// if packed from the window base, and only one fits below them.
TEST(BlockedMlp, TransitionStagingNeverReachesResidentBlocksInTheWindow) {
    const auto plan = plan_blocked_mlp(small_mlp(1, 16, 2, 0x51300, 0x80000));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), CompileError::memory(
                                "MLP transition staging exhausts tile 0: 0x58c00 exceeds 0x58000"));

    // With room below the arena both land there, clear of every block.
    const auto roomy = plan_blocked_mlp(small_mlp(1, 16, 2, 0x51800, 0x80000));
    ASSERT_TRUE(roomy) << roomy.error();
    EXPECT_EQ(schedule_violations(roomy->schedule, final_sources(roomy->schedule)),
              std::vector<std::string>{});
    EXPECT_EQ(mlp_test::hazards(roomy->schedule), std::vector<Hazard>{});
}

}  // namespace
}  // namespace tarn

/*
 * Tests for FP16 affine layer norm. They cover the conversion of epsilon to a Q30 integer, and the
 * standalone plan_affine_layer_norm_f16, which shards rows across tiles and builds a whole
 * schedule. They also cover append_affine_layer_norm_f16 (and its memory-policy variant), which
 * adds an exchange phase and then a compute phase with one command per shard. The gain and bias
 * rows live on one owner tile: the one with the fewest shards, with ties going to the lower tile.
 * They sit at the top of the arena and are sent once to each other tile that holds a shard, staged
 * in the exchange window 0x50000..0x58000. Outputs take the lowest free place, and rejections
 * leave the schedule unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "rowwise_test_support.hpp"
#include "tarn/rowwise.hpp"

namespace tarn {
namespace {

using rowwise_test::add_shard;
using rowwise_test::float_bits;
using rowwise_test::home;
using rowwise_test::schedule_with;
using rowwise_test::sound;

// Raw IEEE-754 bits for 1e-6, the epsilon used throughout.
const std::uint32_t EPSILON_1E6 = float_bits(1e-6F);

// The expected Q30 value is epsilon * 2^30, rounded half away from zero and clamped to the uint32
// range. For example, 1e-6 * 2^30 = 1073.74, which gives 1074; 2^-31 * 2^30 = 0.5, which rounds up
// to 1; 2^-32 * 2^30 = 0.25, which rounds to 0. Negative values and NaN give 0, and 1e30 and
// infinity saturate.
TEST(LayerNormEpsilon, RoundsHalvesAwayFromZeroAndSaturates) {
    struct Case {
        float epsilon;
        std::uint32_t q30;
    };
    const Case cases[] = {
        {1e-6F, 1074},
        {0x1p-31F, 1},    // exactly one half
        {0x1.8p-30F, 2},  // one and a half
        {0x1p-32F, 0},    // a quarter rounds to zero
        {0.0F, 0},
        {-1e-6F, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {1e30F, std::numeric_limits<std::uint32_t>::max()},
        {std::numeric_limits<float>::infinity(), std::numeric_limits<std::uint32_t>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.epsilon);
        EXPECT_EQ(layer_norm_epsilon_q30(float_bits(c.epsilon)), c.q30);
    }
}

// 729 rows in 12-row blocks give ceil(729 / 12) = 61 shards: 60 full shards of 12 rows (720 rows)
// and a last shard of 9 rows, one shard per tile.
TEST(AffineLayerNorm, StandaloneEncoderNormOverSixtyOneShards) {
    const auto plan = plan_affine_layer_norm_f16(AffineLayerNormConfig{
        .rows = 729,
        .columns = 1152,
        .row_block_dimension = 12,
        .tile_count = 1472,
        .data_base = 0xa0000,
        .data_limit = 0xe8000,
        .epsilon_bits = EPSILON_1E6,
    });
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->input.size(), 61U);
    ASSERT_EQ(plan->output.size(), 61U);
    EXPECT_EQ(plan->input.back().rows, 9);
    std::size_t rows = 0;
    for (std::size_t s = 0; s < plan->input.size(); ++s) {
        const RowShardPlacement& input = plan->input[s];
        const RowShardPlacement& output = plan->output[s];
        // Input shard s sits on tile s at 0xa0000, as tensor s with all 1152 columns.
        EXPECT_EQ(input, (RowShardPlacement{static_cast<std::uint16_t>(s), input.row_start,
                                            input.rows, 1152, TensorId{s}, 0xa0000}));
        EXPECT_EQ(input.row_start, rows);
        rows += input.rows;
        EXPECT_EQ(output.address % 8, 0U);
        // Each output takes the lowest free place after its input.
        EXPECT_EQ(output.address, 0xa0000U + input.rows * 1152U * 2);
        // Ids 0..60 are the inputs and 61 and 62 the parameter rows, so outputs start at 63.
        EXPECT_EQ(output.tensor.value, 63 + s);
    }
    EXPECT_EQ(rows, 729U);

    // The short last shard leaves tile 60 least loaded: it owns the parameters, at the top.
    ASSERT_EQ(plan->affine.size(), 2U);
    // Each parameter row is 1152 * 2 = 2304 bytes. The gain (tensor 61) and then the bias (tensor
    // 62) sit directly below the arena limit.
    EXPECT_EQ(plan->affine[0], (RowShardPlacement{60, 0, 1, 1152, TensorId{61}, 0xe8000 - 4608}));
    EXPECT_EQ(plan->affine[1], (RowShardPlacement{60, 1, 1, 1152, TensorId{62}, 0xe8000 - 2304}));

    const Schedule& schedule = plan->schedule;
    ASSERT_EQ(schedule.phases.size(), 2U);
    ASSERT_NE(schedule.phases[0].exchange(), nullptr);
    const auto& transfers = schedule.phases[0].exchange()->transfers;
    // 60 non-owner tiles each receive the two 2304-byte parameter rows: 120 transfers, all sent
    // from tile 60.
    ASSERT_EQ(transfers.size(), 120U);
    for (const Transfer& transfer : transfers) {
        EXPECT_EQ(transfer.source_tile, 60);
        EXPECT_NE(transfer.destination_tile, 60);
        EXPECT_EQ(transfer.bytes, 2304U);
    }
    const auto* compute = schedule.phases[1].compute();
    ASSERT_NE(compute, nullptr);
    EXPECT_EQ(compute->op.value, 1U);
    ASSERT_EQ(compute->commands.size(), 61U);
    const KernelCommand& first = compute->commands.front();
    // The arguments are rows, columns and the Q30 epsilon 1074 from the first test. The inputs are
    // the shard and gain tensor 61; the last command shows 9 rows.
    EXPECT_EQ(first.arguments, (InlineVector<std::uint32_t, 3>{12, 1152, 1074}));
    EXPECT_EQ(first.inputs, (InlineVector<TensorId, 2>{TensorId{0}, TensorId{61}}));
    EXPECT_EQ(first.specialization,
              (SpecializationKey{"layer_norm_affine_f16", {12, 1152}, 6, "normalize", 8}));
    EXPECT_EQ(first.metadata,
              (CommandMetadata{{"row_start", "0"}, {"rows", "12"}, {"columns", "1152"}}));
    EXPECT_EQ(compute->commands.back().arguments, (InlineVector<std::uint32_t, 3>{9, 1152, 1074}));
    EXPECT_TRUE(sound(schedule));
}

// Each case edits a copy of a valid config. 64 rows in 16-row blocks make 4 shards on 4 tiles,
// each 16 * 64 * 2 = 2048 bytes.
TEST(AffineLayerNorm, StandaloneConfigurationErrors) {
    const AffineLayerNormConfig valid{.rows = 64,
                                      .columns = 64,
                                      .row_block_dimension = 16,
                                      .tile_count = 4,
                                      .data_base = 0xa0000,
                                      .data_limit = 0xe8000,
                                      .epsilon_bits = EPSILON_1E6};
    const std::string invalid =
        "invalid graph: FP16 affine layer norm requires nonzero dimensions, columns divisible by "
        "16, tiles, and aligned SRAM";
    struct Case {
        const char* name;
        // A function pointer suffices because every edit is a captureless lambda.
        void (*edit)(AffineLayerNormConfig&);
        std::string message;
    };
    // A row block of 15 gives ceil(64 / 15) = 5 shards for 4 tiles. A limit of 0xa0400 leaves 1024
    // bytes for a 2048-byte shard. A base of 0x4fff8 puts shard 0 across 0x50000. An epsilon of 0
    // passes the plan's own checks and is refused only by the append it calls.
    const Case cases[] = {
        {"zero rows", [](AffineLayerNormConfig& c) { c.rows = 0; }, invalid},
        {"columns not by 16", [](AffineLayerNormConfig& c) { c.columns = 40; }, invalid},
        {"zero row block", [](AffineLayerNormConfig& c) { c.row_block_dimension = 0; }, invalid},
        {"no tiles", [](AffineLayerNormConfig& c) { c.tile_count = 0; }, invalid},
        {"empty arena", [](AffineLayerNormConfig& c) { c.data_limit = c.data_base; }, invalid},
        {"misaligned base", [](AffineLayerNormConfig& c) { c.data_base = 0xa0004; }, invalid},
        {"more shards than tiles", [](AffineLayerNormConfig& c) { c.row_block_dimension = 15; },
         "invalid graph: FP16 affine layer norm needs 5 tiles for its row shards but only 4 are "
         "available"},
        {"shard beyond the arena", [](AffineLayerNormConfig& c) { c.data_limit = 0xa0400; },
         "SRAM allocation failed: FP16 affine layer norm shard 0 exceeds 0xa0400"},
        {"shards in the exchange window, where the parameters are staged",
         [](AffineLayerNormConfig& c) { c.data_base = 0x4fff8; },
         "invalid graph: FP16 affine layer norm shard 0 at 0x4fff8 reaches into the exchange "
         "window 0x50000..0x58000"},
        {"arena past the end of SRAM", [](AffineLayerNormConfig& c) { c.data_limit = 0xf0000; },
         "SRAM allocation failed: invalid tile-memory policy"},
        {"epsilon rejected by the append",
         [](AffineLayerNormConfig& c) { c.epsilon_bits = float_bits(0.0F); },
         "invalid graph: appended FP16 affine layer norm has incompatible row shards, SRAM, or "
         "epsilon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AffineLayerNormConfig config = valid;
        c.edit(config);
        const auto plan = plan_affine_layer_norm_f16(config);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().to_string(), c.message);
    }
}

// The arena 0xa0000..0xa00c0 holds 192 bytes. The 128-byte input (4 * 16 * 2) lies outside it, at
// 0xb0000.
TEST(AffineLayerNorm, OutputReusesEndedStorageAndParametersTakeTheTop) {
    Schedule schedule = schedule_with(1, {home(0, 0, 0xa0000, 128)}, 1);
    const RowShardPlacement input = add_shard(schedule, 1, 0, 0, 4, 16, 0xb0000);
    // Ending tensor 0 at phase 1 frees 0xa0000..0xa0080 for the output.
    ASSERT_TRUE(end_tensor_lifetimes(schedule, std::vector{TensorId{0}}));
    EXPECT_EQ(schedule.allocations[0].live_until, 1U);

    const auto appended = append_affine_layer_norm_f16(
        schedule, std::span(&input, 1), AppendAffineLayerNormConfig{0xa0000, 0xa00c0, EPSILON_1E6});
    ASSERT_TRUE(appended) << appended.error();
    // The 32-byte gain and bias rows (16 * 2) fill the top of the arena, 0xa0080..0xa00c0.
    EXPECT_EQ(appended->affine[0].address, 0xa0080U);
    EXPECT_EQ(appended->affine[1].address, 0xa00a0U);
    ASSERT_EQ(appended->output.size(), 1U);
    // Tensors 0 and 1 exist and 2 and 3 are the parameters, so the output is tensor 4, placed over
    // tensor 0's ended bytes.
    EXPECT_EQ(appended->output[0], (RowShardPlacement{0, 0, 4, 16, TensorId{4}, 0xa0000}));
    // Phase 1 is the (empty) exchange: the only shard sits on the owner tile.
    ASSERT_EQ(schedule.phases.size(), 3U);
    EXPECT_TRUE(schedule.phases[1].exchange()->transfers.empty());
    EXPECT_TRUE(sound(schedule));
}

TEST(AffineLayerNorm, OutputsAvoidTheParametersPlacedInTheSameArena) {
    // 256 bytes: a resident 128-byte tensor below, the 64 parameter bytes at the top, and
    // 64 bytes between, too few for the 128-byte output.
    Schedule schedule = schedule_with(1, {home(0, 0, 0xa0000, 128)});
    const RowShardPlacement input = add_shard(schedule, 1, 0, 0, 4, 16, 0xb0000);
    const Schedule before = schedule;
    const auto appended = append_affine_layer_norm_f16(
        schedule, std::span(&input, 1), AppendAffineLayerNormConfig{0xa0000, 0xa0100, EPSILON_1E6});
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().to_string(),
              "SRAM allocation failed: no arena can hold a 128-byte SRAM allocation");
    EXPECT_EQ(schedule, before);
}

TEST(AffineLayerNorm, EachTileReceivesTheParametersOnceAndOwnerShardsReadThemInPlace) {
    // Tile 1 holds three shards, tiles 0 and 2 one each: tile 0 ties with tile 2 for the
    // least load and owns the parameters.
    Schedule schedule = schedule_with(3, {});
    std::vector<RowShardPlacement> input;
    input.push_back(add_shard(schedule, 0, 1, 0, 4, 32, 0xa0000));
    input.push_back(add_shard(schedule, 1, 0, 4, 4, 32, 0xa0000));
    input.push_back(add_shard(schedule, 2, 1, 8, 4, 32, 0xa0100));
    input.push_back(add_shard(schedule, 3, 2, 12, 4, 32, 0xa0000));
    input.push_back(add_shard(schedule, 4, 1, 16, 2, 32, 0xa0200));
    const auto appended = append_affine_layer_norm_f16(
        schedule, input, AppendAffineLayerNormConfig{0xa0000, 0xe8000, EPSILON_1E6});
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_EQ(appended->affine[0].tile, 0);
    const auto& transfers = schedule.phases[0].exchange()->transfers;
    // Tile 0 holds the parameters and reads them in place, so only tiles 1 and 2 receive them,
    // each getting gain then bias.
    EXPECT_EQ(transfers, (std::vector<Transfer>{{0, 1, TensorId{5}, 64},
                                                {0, 1, TensorId{6}, 64},
                                                {0, 2, TensorId{5}, 64},
                                                {0, 2, TensorId{6}, 64}}));
    std::size_t staging = 0;
    for (const Allocation& allocation : schedule.allocations) {
        if (const auto* kind = allocation.kind.staging()) {
            ++staging;
            EXPECT_EQ(kind->phase, 0U);
            // On each receiving tile the gain is staged at the window base and the bias 64 bytes
            // later, alive only during exchange phase 0.
            EXPECT_EQ(allocation.address, allocation.tensor.value == 5 ? 0x50000U : 0x50040U);
            EXPECT_EQ(allocation.live_from, 0U);
            EXPECT_EQ(allocation.live_until, 1U);
        }
    }
    EXPECT_EQ(staging, 4U);
    // Three outputs on tile 1 one after another, each after the inputs there.
    EXPECT_EQ(appended->output[0].address, 0xa0280U);
    EXPECT_EQ(appended->output[2].address, 0xa0380U);
    EXPECT_EQ(appended->output[4].address, 0xa0480U);

    const auto programs = schedule.lower_tile_programs(exchange::Topology::brisa());
    ASSERT_TRUE(programs) << programs.error();
    for (const LoweredTileProgram& program : *programs) {
        const auto step = program.steps.back().compute();
        ASSERT_TRUE(step);
        // The gain is the second input, so its lowered address shows where each tile reads it: in
        // place on the owner, from staging elsewhere.
        const std::uint32_t gain_address = step->command->input_addresses[1];
        EXPECT_EQ(gain_address, program.tile == 0 ? appended->affine[0].address : 0x50000U)
            << "tile " << program.tile;
    }
    EXPECT_TRUE(sound(schedule));
}

// Tiles 1 and 2 hold one shard each and tile 0 holds none. The owner is tile 1, so a tile with no
// shards is not picked, and the tie goes to the lower tile.
TEST(AffineLayerNorm, OwnerTiesGoToTheLowerTile) {
    Schedule schedule = schedule_with(3, {});
    std::vector<RowShardPlacement> input;
    input.push_back(add_shard(schedule, 0, 2, 0, 2, 16, 0xa0000));
    input.push_back(add_shard(schedule, 1, 1, 2, 2, 16, 0xa0000));
    const auto appended = append_affine_layer_norm_f16(
        schedule, input, AppendAffineLayerNormConfig{0xa0000, 0xe8000, EPSILON_1E6});
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_EQ(appended->affine[0].tile, 1);
    EXPECT_TRUE(sound(schedule));
}

TEST(AffineLayerNorm, PolicyPlacesParametersResidentAndOutputsTransient) {
    Schedule schedule = schedule_with(2, {});
    std::vector<RowShardPlacement> input;
    input.push_back(add_shard(schedule, 0, 0, 0, 2, 16, 0x60000));
    input.push_back(add_shard(schedule, 1, 1, 2, 2, 16, 0x60000));
    // The parameters go to the top of the first resident range, [0xc0000, 0xe8000), and outputs go
    // to the transient range.
    const MemoryPolicy policy{.resident = {{0xc0000, 0xe8000}, {0x88000, 0xc0000}},
                              .transient = {{0x90000, 0xa0000}},
                              .resident_tile_assignment = ResidentTileAssignment::Fixed{}};
    const auto appended = append_affine_layer_norm_f16_with_memory_policy(
        schedule, input, AppendAffineLayerNormConfig{0x90000, 0xa0000, EPSILON_1E6}, policy);
    ASSERT_TRUE(appended) << appended.error();
    // Two 32-byte rows take the top 64 bytes.
    EXPECT_EQ(appended->affine[0].address, 0xe8000U - 64);
    EXPECT_EQ(appended->output[0].address, 0x90000U);
    EXPECT_EQ(appended->output[1].address, 0x90000U);
    EXPECT_TRUE(sound(schedule));
}

// Arenas reaching across the exchange window: the rows staged at its bottom on tile 1 must
// not land on an output or on the parameters themselves.
TEST(AffineLayerNorm, ParametersAndOutputsStayOutOfTheExchangeWindow) {
    Schedule schedule = schedule_with(2, {});
    std::vector<RowShardPlacement> input;
    input.push_back(add_shard(schedule, 0, 0, 0, 2, 16, 0x60000));
    input.push_back(add_shard(schedule, 1, 1, 2, 2, 16, 0x60000));
    // The resident range 0x40000..0x58000 spans the whole window, so the parameters end just below
    // 0x50000. Outputs in 0x50000..0x60000 start at the window end, 0x58000.
    const MemoryPolicy policy{.resident = {{0x40000, 0x58000}},
                              .transient = {{0x50000, 0x60000}},
                              .resident_tile_assignment = ResidentTileAssignment::Fixed{}};
    const auto appended = append_affine_layer_norm_f16_with_memory_policy(
        schedule, input, AppendAffineLayerNormConfig{0x50000, 0x60000, EPSILON_1E6}, policy);
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_EQ(appended->affine[0].address, 0x50000U - 64);
    EXPECT_EQ(appended->output[0].address, 0x58000U);
    EXPECT_EQ(appended->output[1].address, 0x58000U);
    EXPECT_TRUE(sound(schedule));
}

// Tile 1 receives the gain and bias rows at 0x50000 and 0x50020 in phases 1 and 2.
TEST(AffineLayerNorm, ParameterStagingKeepsClearOfTheParentsLiveStorage) {
    // Tensor 7 occupies 0x50030..0x50040 on tile 1, inside the bias staging at 0x50020..0x50040.
    // It conflicts only while it is still alive during exchange phase 1.
    for (const std::size_t until : {std::size_t{1}, LIVE_FOREVER}) {
        SCOPED_TRACE(until);
        Schedule schedule = schedule_with(2, {home(7, 1, 0x50030, 16, 0, until)}, 1);
        std::vector<RowShardPlacement> input;
        input.push_back(add_shard(schedule, 0, 0, 0, 2, 16, 0xa0000));
        input.push_back(add_shard(schedule, 1, 1, 2, 2, 16, 0xa0000));
        const Schedule before = schedule;
        const auto appended = append_affine_layer_norm_f16(
            schedule, input, AppendAffineLayerNormConfig{0xa0000, 0xe8000, EPSILON_1E6});
        if (until == LIVE_FOREVER) {
            ASSERT_FALSE(appended);
            EXPECT_EQ(appended.error().to_string(),
                      "SRAM allocation failed: appended FP16 affine layer norm: staging on tile 1 "
                      "overlaps live tensor 7");
            EXPECT_EQ(schedule, before);
            continue;
        }
        // Storage that ended before the exchange is no obstacle.
        ASSERT_TRUE(appended) << appended.error();
        EXPECT_TRUE(sound(schedule));
    }
}

// The schedule has two tiles. Tensor 7 holds 0xa0000..0xa0040 on tile 0 until phase 1, and tensor
// 8 holds the same bytes from phase 1 forever.
TEST(AffineLayerNorm, RejectionsLeaveTheScheduleUnchanged) {
    const std::string incompatible =
        "invalid graph: appended FP16 affine layer norm has incompatible row shards, SRAM, or "
        "epsilon";
    struct Case {
        const char* name;
        std::vector<RowShardPlacement> input;
        AppendAffineLayerNormConfig config;
        std::string message;
    };
    const auto shard = [](std::uint16_t tile, std::uint16_t columns,
                          std::uint32_t address = 0xa0000) {
        // A one-row shard at row 0 whose tensor id equals its tile.
        return RowShardPlacement{tile, 0, 1, columns, TensorId{tile}, address};
    };
    const AppendAffineLayerNormConfig config{0xa0000, 0xe8000, EPSILON_1E6};
    const auto with_epsilon = [&](float epsilon) {
        return AppendAffineLayerNormConfig{0xa0000, 0xe8000, float_bits(epsilon)};
    };
    // An epsilon of 2^-10 or more is refused, as is one whose Q30 value rounds to 0 (2^-32 gives
    // 0.25). 8208 columns make rows of 16416 bytes, and two of them, 32832 bytes, exceed the
    // 32768-byte window. 8304 columns make a single 16608-byte row, over the 16592-byte transfer
    // limit. The 64-byte arena 0xa0000..0xa0040 is fully taken by tensor 8, leaving no room for a
    // 32-byte output.
    const Case cases[] = {
        {"no shards", {}, config, incompatible},
        {"zero columns", {shard(0, 0)}, config, incompatible},
        {"columns not by 16", {shard(0, 24)}, config, incompatible},
        {"widths differ", {shard(0, 16), shard(1, 32)}, config, incompatible},
        {"tile beyond the schedule", {shard(0, 16), shard(2, 16)}, config, incompatible},
        {"shard misaligned", {shard(0, 16, 0xa0004)}, config, incompatible},
        {"arena misaligned", {shard(0, 16)}, {0xa0004, 0xe8000, EPSILON_1E6}, incompatible},
        {"epsilon zero", {shard(0, 16)}, with_epsilon(0.0F), incompatible},
        {"epsilon negative", {shard(0, 16)}, with_epsilon(-1e-6F), incompatible},
        {"epsilon infinite",
         {shard(0, 16)},
         with_epsilon(std::numeric_limits<float>::infinity()),
         incompatible},
        {"epsilon NaN",
         {shard(0, 16)},
         with_epsilon(std::numeric_limits<float>::quiet_NaN()),
         incompatible},
        {"epsilon reaching 2^-10", {shard(0, 16)}, with_epsilon(0x1p-10F), incompatible},
        {"epsilon rounding to zero", {shard(0, 16)}, with_epsilon(0x1p-32F), incompatible},
        {"empty arena",
         {shard(0, 16)},
         {0xa0000, 0xa0000, EPSILON_1E6},
         "SRAM allocation failed: invalid tile-memory policy"},
        {"arena past the end of SRAM",
         {shard(0, 16)},
         {0xa0000, 0xf0000, EPSILON_1E6},
         "SRAM allocation failed: invalid tile-memory policy"},
        {"parameter rows past the exchange window",
         {shard(0, 8208), shard(1, 8208)},
         config,
         "invalid graph: appended FP16 affine layer norm: parameter rows of 32832 bytes exceed "
         "the exchange window of 32768 bytes"},
        {"parameter row beyond one transfer",
         {shard(0, 8304), shard(1, 8304)},
         config,
         "invalid graph: appended FP16 affine layer norm: parameter row of 16608 bytes exceeds "
         "one exchange transfer of 16592 bytes"},
        {"no room for the output",
         {shard(0, 16), shard(1, 16)},
         {0xa0000, 0xa0040, EPSILON_1E6},
         "SRAM allocation failed: no arena can hold a 32-byte SRAM allocation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A dead tensor filling the small arena above keeps the output from fitting.
        Schedule schedule = schedule_with(
            2, {home(7, 0, 0xa0000, 64, 0, 1), home(8, 0, 0xa0000, 64, 1, LIVE_FOREVER)}, 1);
        const Schedule before = schedule;
        const auto appended = append_affine_layer_norm_f16(schedule, c.input, c.config);
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().to_string(), c.message);
        EXPECT_EQ(schedule, before);
    }
}

// With a single tile nothing is sent, so a 16608-byte row, which is over the transfer limit, is
// accepted.
TEST(AffineLayerNorm, WideRowsOnOneTileNeedNoExchange) {
    Schedule schedule = schedule_with(1, {});
    const RowShardPlacement input = add_shard(schedule, 0, 0, 0, 1, 8304, 0x88000);
    const auto appended = append_affine_layer_norm_f16(
        schedule, std::span(&input, 1), AppendAffineLayerNormConfig{0xa0000, 0xe8000, EPSILON_1E6});
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_TRUE(sound(schedule));
}

}  // namespace
}  // namespace tarn

// Whole encoder blocks and stacks of them planned from the composing planners.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "encoder_block_support.hpp"
#include "tarn/encoder_block.hpp"

namespace tarn {
namespace {

using encoder_block_test::sound;

EncoderBlockConfig small_block() {
    return EncoderBlockConfig{};  // S 32, H 64, 4 heads, F 256 on 64 tiles
}

// Hidden 256 and feed-forward 1024 make 4 and 16 blocks of 64, so each projection has several
// weight blocks.
EncoderBlockConfig wider_block() {
    EncoderBlockConfig config;
    config.sequence = 128;
    config.hidden = 256;
    config.heads = 4;
    config.feed_forward = 1024;
    config.tile_count = 256;
    return config;
}

// The order query, key, value, output, up, down is fixed; the count tables in the parameter test
// index these lists by it.
std::vector<const std::vector<BlockPlacement>*> weight_lists(const EncoderBlockParameters& p) {
    return {&p.query_weights, &p.key_weights, &p.value_weights,
            &p.output_weights, &p.up_weights, &p.down_weights};
}

std::vector<const std::vector<BlockPlacement>*> bias_lists(const EncoderBlockParameters& p) {
    return {&p.query_bias, &p.key_bias, &p.value_bias,
            &p.output_bias, &p.up_bias, &p.down_bias};
}

// Gathers the ids of each weight, bias and norm tensor of one block; repeats within a block
// collapse, so the stack test detects only sharing between blocks.
std::set<std::size_t> parameter_tensors(const EncoderBlockParameters& p) {
    std::set<std::size_t> tensors;
    for (const auto* list : weight_lists(p)) {
        for (const BlockPlacement& b : *list) tensors.insert(b.tensor.value);
    }
    for (const auto* list : bias_lists(p)) {
        for (const BlockPlacement& b : *list) tensors.insert(b.tensor.value);
    }
    for (const RowShardPlacement& row : p.norm1) tensors.insert(row.tensor.value);
    for (const RowShardPlacement& row : p.norm2) tensors.insert(row.tensor.value);
    return tensors;
}

// The rows [0, sequence) split into shards of one tile each, in row order on tiles 0 up.
void expect_row_partition(const std::vector<RowShardPlacement>& shards, std::uint16_t sequence,
                          std::uint16_t hidden) {
    // Each shard must begin where the last ended and the rows must sum to sequence, so gaps,
    // overlaps and missing rows all fail.
    std::uint32_t next_row = 0;
    for (std::size_t i = 0; i < shards.size(); ++i) {
        EXPECT_EQ(shards[i].tile, i);
        EXPECT_EQ(shards[i].row_start, next_row);
        EXPECT_EQ(shards[i].columns, hidden);
        next_row += shards[i].rows;
    }
    EXPECT_EQ(next_row, sequence);
}

// The Home allocations of `tensor`.
std::vector<Allocation> homes(const Schedule& schedule, TensorId tensor) {
    std::vector<Allocation> found;
    // Only Home allocations count, kept in schedule order, so front() is the first one the
    // schedule lists.
    for (const Allocation& a : schedule.allocations) {
        if (a.kind.is_home() && a.tensor == tensor) found.push_back(a);
    }
    return found;
}

// 50 rows on 4 tiles make row blocks of 17, 17 and 16 rows, one attention head: the
// attention's views of the 16-row query/key/value shards lie on bytes that the 17-row GEMM
// outputs used and released earlier. A view is live only from its pack on, so that earlier
// use is no clobber.
EncoderBlockConfig uneven_block() {
    EncoderBlockConfig config;
    config.sequence = 50;
    config.heads = 1;
    config.feed_forward = 64;
    config.tile_count = 4;
    return config;
}

// Each plan must both verify and lower, and its input and output shards must split the rows in
// order from tile 0.
TEST(EncoderBlock, SmallBlocksVerifyCleanAndLower) {
    for (const EncoderBlockConfig& config : {small_block(), wider_block(), uneven_block()}) {
        SCOPED_TRACE(::testing::PrintToString(config.sequence) + " x " +
                     ::testing::PrintToString(config.hidden));
        auto plan = plan_encoder_block_f16(config);
        ASSERT_TRUE(plan) << plan.error().to_string();
        EXPECT_TRUE(sound(plan->schedule));
        expect_row_partition(plan->input, config.sequence, config.hidden);
        expect_row_partition(plan->output, config.sequence, config.hidden);
    }
}

TEST(EncoderBlock, PlanSaysWhereEveryParameterLivesForGood) {
    const EncoderBlockConfig config = wider_block();
    auto plan = plan_encoder_block_f16(config);
    ASSERT_TRUE(plan) << plan.error().to_string();
    const EncoderBlockParameters& p = plan->parameters;
    // For wider_block h = 4 and f = 16, so each attention projection has 16 weight blocks, up and
    // down 64 each, and the biases 4, 4, 4, 4, 16 and 4 blocks; each bias follows its projection's
    // output width.
    const std::size_t h = config.hidden / 64;
    const std::size_t f = config.feed_forward / 64;
    const std::size_t weight_counts[] = {h * h, h * h, h * h, h * h, h * f, f * h};
    const std::size_t bias_counts[] = {h, h, h, h, f, h};
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(weight_lists(p)[i]->size(), weight_counts[i]);
        EXPECT_EQ(bias_lists(p)[i]->size(), bias_counts[i]);
    }
    ASSERT_EQ(p.norm1.size(), 2u);
    ASSERT_EQ(p.norm2.size(), 2u);

    // Every parameter sits where the record says, from the first phase to the last.
    const auto resident_at = [&](TensorId tensor, std::uint16_t tile, std::uint32_t address) {
        for (const Allocation& a : homes(plan->schedule, tensor)) {
            if (a.tile == tile && a.address == address && a.live_from == 0 &&
                a.live_until == LIVE_FOREVER) {
                return true;
            }
        }
        return false;
    };
    for (const auto* list : weight_lists(p)) {
        for (const BlockPlacement& b : *list) EXPECT_TRUE(resident_at(b.tensor, b.tile, b.address)) << b;
    }
    for (const auto* list : bias_lists(p)) {
        for (const BlockPlacement& b : *list) EXPECT_TRUE(resident_at(b.tensor, b.tile, b.address)) << b;
    }
    for (const RowShardPlacement& row : p.norm1) {
        EXPECT_TRUE(resident_at(row.tensor, row.tile, row.address)) << row;
    }
    for (const RowShardPlacement& row : p.norm2) {
        EXPECT_TRUE(resident_at(row.tensor, row.tile, row.address)) << row;
    }
    // The input is there from the start and the output until the end.
    for (const RowShardPlacement& shard : plan->input) {
        const auto input = homes(plan->schedule, shard.tensor);
        ASSERT_FALSE(input.empty());
        EXPECT_EQ(input.front().live_from, 0u);
        EXPECT_EQ(input.front().address, shard.address);
    }
    // For the output, the first Home allocation must stay live until LIVE_FOREVER at the recorded
    // address.
    for (const RowShardPlacement& shard : plan->output) {
        const auto output = homes(plan->schedule, shard.tensor);
        ASSERT_FALSE(output.empty());
        EXPECT_EQ(output.front().live_until, LIVE_FOREVER);
        EXPECT_EQ(output.front().address, shard.address);
    }
}

// Any Home allocation still live at the end must belong to a parameter or an output shard;
// intermediates must have been released.
TEST(EncoderBlock, OnlyParametersAndTheOutputOutliveTheBlock) {
    auto plan = plan_encoder_block_f16(small_block());
    ASSERT_TRUE(plan) << plan.error().to_string();
    std::set<std::size_t> kept = parameter_tensors(plan->parameters);
    for (const RowShardPlacement& shard : plan->output) kept.insert(shard.tensor.value);
    for (const Allocation& a : plan->schedule.allocations) {
        // live_from != live_until skips allocations whose span is empty.
        if (a.kind.is_home() && a.live_until == LIVE_FOREVER && a.live_from != a.live_until) {
            EXPECT_TRUE(kept.contains(a.tensor.value)) << "still live at the end: " << a;
        }
    }
    // The caller's input ends once the first residual add has read it.
    for (const RowShardPlacement& shard : plan->input) {
        for (const Allocation& a : homes(plan->schedule, shard.tensor)) {
            // An end below the phase count means the input is released inside the schedule.
            EXPECT_LT(a.live_until, plan->schedule.phases.size()) << a;
        }
    }
}

TEST(EncoderBlock, EightBitWeightsAreStoredAtOneBytePerElement) {
    EncoderBlockConfig config = small_block();
    config.weights = GemmDataType::F16F8Weights{-2};
    auto plan = plan_encoder_block_f16(config);
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_TRUE(sound(plan->schedule));
    for (const BlockPlacement& b : plan->parameters.up_weights) {
        const auto stored = homes(plan->schedule, b.tensor);
        ASSERT_FALSE(stored.empty());
        // A 64 x 64 weight block at one byte per element is 4096 bytes, half of its 8192 bytes in
        // F16.
        EXPECT_EQ(stored.front().size, 64u * 64u);
    }
}

TEST(EncoderBlock, EqualConfigurationsGiveEqualPlans) {
    auto first = plan_encoder_f16(small_block(), 2);
    auto second = plan_encoder_f16(small_block(), 2);
    ASSERT_TRUE(first && second);
    // Equal inputs must give plans equal field for field, so planning is deterministic.
    EXPECT_EQ(*first, *second);
}

TEST(EncoderStack, BlocksChainThroughTheirRowShards) {
    // Two and three layers check that chaining holds past the first hand-off.
    for (const std::uint16_t layers : {std::uint16_t{2}, std::uint16_t{3}}) {
        SCOPED_TRACE(layers);
        auto stack = plan_encoder_f16(small_block(), layers);
        ASSERT_TRUE(stack) << stack.error().to_string();
        EXPECT_TRUE(sound(stack->schedule));
        ASSERT_EQ(stack->blocks.size(), layers);
        auto single = plan_encoder_block_f16(small_block());
        ASSERT_TRUE(single);
        // The first block is the single block, phase for phase.
        EXPECT_EQ(stack->blocks.front(), single->parameters);
        // Each block adds exactly the single block's phase count, so 3 layers give three times as
        // many phases.
        EXPECT_EQ(stack->schedule.phases.size(), layers * single->schedule.phases.size());
        EXPECT_EQ(stack->input, single->input);
        // small_block has 32 rows of width 64, so the last block's output must split those 32 rows
        // across tiles from 0 up.
        expect_row_partition(stack->output, 32, 64);
        // Every block has parameters of its own.
        std::set<std::size_t> seen;
        for (const EncoderBlockParameters& block : stack->blocks) {
            for (std::size_t tensor : parameter_tensors(block)) {
                // insert returns false when an earlier block already used the tensor id.
                EXPECT_TRUE(seen.insert(tensor).second) << "tensor " << tensor << " shared";
            }
        }
    }
}

TEST(EncoderBlock, RejectsMalformedConfigurations) {
    struct Case {
        const char* name;
        EncoderBlockConfig config;
        std::uint16_t layers;
        std::string error;
    };
    const std::string sizes =
        "invalid graph: encoder block requires non-zero sizes, hidden divisible by heads and "
        "hidden and feed-forward multiples of 64";
    const std::string arenas =
        "invalid graph: encoder block requires resident arenas and an aligned data arena clear "
        "of the exchange window and the interleaved element";
    std::vector<Case> cases;
    // Each case starts from small_block, applies one edit and defaults to one layer; every case
    // goes through plan_encoder_f16, so single-block checks are reached via the stack planner.
    const auto add = [&](const char* name, auto edit, std::string error, std::uint16_t layers = 1) {
        EncoderBlockConfig config = small_block();
        edit(config);
        cases.push_back({name, config, layers, std::move(error)});
    };
    add("heads do not divide hidden", [](auto& c) { c.heads = 3; }, sizes);
    // 72 is divisible by 4 heads, so only the multiple-of-64 rule is broken.
    add("hidden not a multiple of 64", [](auto& c) { c.hidden = 72; c.heads = 4; }, sizes);
    add("feed-forward not a multiple of 64", [](auto& c) { c.feed_forward = 100; }, sizes);
    add("zero sequence", [](auto& c) { c.sequence = 0; }, sizes);
    add("FP32 weights", [](auto& c) { c.weights = GemmDataType::F32{}; },
        "invalid graph: encoder block requires F16 or F16F8Weights weights");
    add("one tile", [](auto& c) { c.tile_count = 1; },
        "invalid graph: encoder block requires at least 2 tiles");
    add("data arena over the interleaved element", [](auto& c) { c.data_base = 0x60000; }, arenas);
    add("data arena in the exchange window", [](auto& c) { c.data_base = 0x50000; }, arenas);
    add("no resident arena", [](auto& c) { c.resident_arenas.clear(); }, arenas);
    add("resident arena over the interleaved element",
        [](auto& c) { c.resident_arenas = {{0x58000, 0xe8000}}; }, arenas);
    // The edit is empty; zero layers alone triggers the stack error.
    add("no layers", [](auto&) {}, "invalid graph: encoder stack requires at least one layer", 0);
    add("hidden too wide for a shard of 12 rows", [](auto& c) { c.hidden = 2048; c.feed_forward = 2048; },
        "invalid graph: encoder block rows per shard cannot be chosen for hidden 2048");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = plan_encoder_f16(c.config, c.layers);
        // Errors are compared as full strings, so message wording is part of what is tested.
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().to_string(), c.error);
    }
}

TEST(EncoderStack, RunningOutOfSramNamesTheBlockAndTheTensor) {
    // One resident arena of 40 KiB a tile on 8 tiles holds a block's 12 weight blocks of
    // 8 KiB and more, but not every block of a deep stack.
    EncoderBlockConfig config = small_block();
    config.tile_count = 8;
    // This one arena is the only resident space, so the parameters of every block compete for it.
    config.resident_arenas = {{0x58000, 0x62000}};
    auto one = plan_encoder_f16(config, 1);
    ASSERT_TRUE(one) << one.error().to_string();
    auto deep = plan_encoder_f16(config, 8);
    ASSERT_FALSE(deep);
    // The failure is a Memory error whose text wraps the inner allocation failure with the block
    // and the tensor; 8192 bytes is one 64 x 64 F16 weight block.
    EXPECT_TRUE(deep.error().is<CompileError::Memory>());
    EXPECT_EQ(deep.error().to_string(),
              "SRAM allocation failed: encoder block 2, feed-forward up projection: cannot place "
              "8192-byte resident GEMM tensor 2 on tile 6: SRAM allocation failed: no arena can "
              "hold a 8192-byte SRAM allocation");
}

}  // namespace
}  // namespace tarn

// The default encoder block through compile(): phases, transfers, staging and SRAM.
#include <gtest/gtest.h>

#include <algorithm>

#include "tarn/compile.hpp"
#include "tarn/encoder.hpp"

namespace tarn {
namespace {

// Builds the encoder graph with its default config and compiles it with default options. If either
// step fails, the EXPECT records the failure, printing the compile error. Callers compare whole
// Schedule values, so the returned schedule is the unit of comparison, as in IsRepeatable.
Schedule compile_default_encoder() {
    auto graph = encoder_graph(EncoderConfig{});
    EXPECT_TRUE(graph.has_value());
    auto schedule = compile(*graph, CompilerOptions{});
    EXPECT_TRUE(schedule.has_value()) << schedule.error();
    return *schedule;
}

// Returns the transfers of tensor `tensor` from tile i mod `modulus` to tile i, i in
// [first, last], each of `bytes`.
std::vector<Transfer> round_robin(std::size_t tensor, std::uint16_t first, std::uint16_t last,
                                  std::uint16_t modulus, std::uint32_t bytes) {
    // Produces one transfer per destination tile, in ascending tile order, because the expected
    // exchange lists are compared element by element.
    std::vector<Transfer> transfers;
    for (std::uint16_t tile = first; tile <= last; ++tile) {
        // The source is the destination taken modulo `modulus`. For round_robin(17, 8, 31, 8,
        // 1024), tiles 8..15, 16..23 and 24..31 each draw from tiles 0..7 in turn, giving 24
        // transfers.
        transfers.push_back(Transfer{static_cast<std::uint16_t>(tile % modulus), tile,
                                     TensorId{tensor}, bytes});
    }
    return transfers;
}

TEST(CompileEncoder, EmitsFifteenComputeAndTwoExchangePhases) {
    Schedule schedule = compile_default_encoder();
    // 17 phases are the 15 compute phases plus the 2 exchange phases.
    ASSERT_EQ(schedule.phases.size(), 17u);
    EXPECT_EQ(schedule.tile_count, 64);
    // Exchanges precede attention_context (op 7) and ffn_up (op 11).
    std::vector<std::size_t> ops;
    std::vector<std::size_t> exchange_positions;
    // Compute phases contribute their op index, and every other phase is an exchange whose
    // position in the phase list is recorded.
    for (std::size_t i = 0; i < schedule.phases.size(); ++i) {
        if (const auto* compute = schedule.phases[i].compute()) {
            ops.push_back(compute->op.value);
        } else {
            exchange_positions.push_back(i);
        }
    }
    // The ops keep graph order with no reordering. Ops 0..6 fill positions 0..6, the exchange sits
    // at position 7, ops 7..10 fill positions 8..11, the second exchange sits at position 12, and
    // op 11 follows at position 13.
    EXPECT_EQ(ops, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    ASSERT_EQ(exchange_positions, (std::vector<std::size_t>{7, 12}));
    // The first exchange copies tensor 13 from tiles 0..3 to tiles 4..7. The second copies tensor
    // 17 from tiles 0..7 to tiles 8..31. Both move 1024 bytes per transfer, 28 transfers in all.
    EXPECT_EQ(schedule.phases[7].exchange()->transfers, round_robin(13, 4, 7, 4, 1024));
    EXPECT_EQ(schedule.phases[12].exchange()->transfers, round_robin(17, 8, 31, 8, 1024));
}

TEST(CompileEncoder, CommandsFollowTheOutputLayout) {
    Schedule schedule = compile_default_encoder();
    auto graph = *encoder_graph(EncoderConfig{});
    for (const Phase& phase : schedule.phases) {
        const auto* compute = phase.compute();
        if (compute == nullptr) {
            continue;
        }
        // Commands are checked against the graph rebuilt from the same default config, so op and
        // tensor indices line up with the schedule.
        const Op& op = graph.ops[compute->op.value];
        const Layout& layout = schedule.layouts[op.output.value];
        SCOPED_TRACE(op.name);
        // Checking the count first keeps the indexing of layout.tiles[i] in range. Each output
        // tile gets exactly one command, in layout order.
        ASSERT_EQ(compute->commands.size(), layout.tiles.size());
        for (std::size_t i = 0; i < compute->commands.size(); ++i) {
            const KernelCommand& command = compute->commands[i];
            EXPECT_EQ(command.tile, layout.tiles[i]);
            EXPECT_EQ(command.output, op.output);
            EXPECT_TRUE(std::ranges::equal(command.inputs, op.inputs));
            EXPECT_TRUE(command.arguments.empty() && command.metadata.empty());
            EXPECT_EQ(command.specialization.operation.view(), operation_name(op.kind));
            EXPECT_EQ(command.specialization.shape, graph.tensors[op.output.value].shape);
            // Only the last command of a phase is the tail, so a single-tile output gets a lone
            // "tail" command.
            EXPECT_EQ(command.specialization.role.view(),
                      i + 1 == compute->commands.size() ? "tail" : "body");
            EXPECT_EQ(command.specialization.alignment, 16u);
        }
    }
    // attention_scores: [32, 32] on 4 tiles, 1024 elements so 6 workers.
    const auto& scores = *schedule.phases[5].compute();
    EXPECT_EQ(scores.commands.size(), 4u);
    EXPECT_EQ(scores.commands[0].specialization.operation.view(), "matmul");
    EXPECT_EQ(scores.commands[0].specialization.worker_count, 6);
}

TEST(CompileEncoder, PlansHomeAndStagingStorageWithoutConflicts) {
    Schedule schedule = compile_default_encoder();
    std::size_t staging = 0;
    std::size_t home = 0;
    for (const Allocation& allocation : schedule.allocations) {
        // Allocations split into staging buffers for exchanged data and home storage for layout
        // shares, and each kind has its own address rules.
        if (const auto* kind = allocation.kind.staging()) {
            ++staging;
            // Staged data lands only in the window, live only in its exchange phase.
            EXPECT_GE(allocation.address, 0x50000u);
            EXPECT_LE(allocation.end(), 0x58000u);
            EXPECT_EQ(allocation.live_from, kind->phase);
            EXPECT_EQ(allocation.live_until, kind->phase + 1);
            EXPECT_EQ(allocation.size, 1024u);
        } else {
            ++home;
            // Home storage starts at 0x58000, just above the staging window. It lies either below
            // 0x80000 or inside [0x88000, 0xe0000), so the span between 0x80000 and 0x88000 stays
            // unused.
            EXPECT_GE(allocation.address, 0x58000u);
            EXPECT_TRUE(allocation.end() <= 0x80000u ||
                        (allocation.address >= 0x88000u && allocation.end() <= 0xe0000u));
        }
    }
    // One staging buffer per transfer: 4 from the first exchange plus 24 from the second.
    EXPECT_EQ(staging, 28u);
    std::size_t shares = 0;
    for (const Layout& layout : schedule.layouts) {
        shares += layout.tiles.size();
    }
    // Home storage is one allocation per tile share of every tensor's layout, with none added or
    // merged.
    EXPECT_EQ(home, shares);

    const auto& all = schedule.allocations;
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = i + 1; j < all.size(); ++j) {
            const Allocation& a = all[i];
            const Allocation& b = all[j];
            // A conflict needs the same tile, overlapping lifetimes and overlapping half-open byte
            // ranges [address, end()). Touching ranges or lifetimes are not conflicts.
            bool conflict = a.tile == b.tile &&
                            lifetimes_overlap(a.live_from, a.live_until, b.live_from,
                                              b.live_until) &&
                            a.address < b.end() && b.address < a.end();
            EXPECT_FALSE(conflict) << a << " and " << b;
        }
    }

    ASSERT_EQ(schedule.peak_sram.size(), 64u);  // w1 and w2 reach every tile
    for (const auto& [tile, peak] : schedule.peak_sram) {
        EXPECT_LT(peak, 0x8e000u) << "tile " << tile;
        std::uint64_t highest = 0;
        for (const Allocation& allocation : all) {
            if (allocation.tile == tile) {
                // The peak is measured from 0x50000, the bottom of the staging window, and must
                // equal the highest allocation end on that tile exactly, not merely bound it.
                highest = std::max(highest, allocation.end() - 0x50000u);
            }
        }
        EXPECT_EQ(peak, highest) << "tile " << tile;
    }
}

TEST(CompileEncoder, IsRepeatable) {
    // Compilation is deterministic: two runs from the same inputs produce equal schedules.
    EXPECT_EQ(compile_default_encoder(), compile_default_encoder());
}

TEST(CompileEncoder, HugeDimensionsAreRefusedNotCrashed) {
    struct Case {
        EncoderConfig config;
        const char* message;
    };
    // 2^40 elements, far above both 32-bit share sizes and any arena.
    const std::size_t huge = std::size_t{1} << 40;
    const Case cases[] = {
        // Shares far beyond 32 bits.
        {{huge, 64, 4, 256}, "invalid graph: tensor input size overflow"},
        // Byte sizes beyond a machine word; wq is the first share that has to move.
        {{huge, huge, 4, huge}, "invalid graph: tensor wq size overflow"},
        // Fits 32 bits per share but no arena: the first weight share is 64 KiB.
        {{32, 4096, 4, 256}, "SRAM allocation failed: tile 0 has no arena for 1048576 bytes "
                             "allocating wq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.config);
        auto graph = encoder_graph(c.config);
        // Graph construction accepts all of these sizes, so overflow and SRAM limits are caught
        // only by compile(), which must return an error rather than wrap or crash.
        ASSERT_TRUE(graph.has_value());
        auto schedule = compile(*graph, CompilerOptions{});
        ASSERT_FALSE(schedule.has_value());
        // The whole message is compared, so the tensor named in it, and the order in which tensors
        // are checked, are part of the contract.
        EXPECT_EQ(schedule.error().to_string(), c.message);
    }
}

}  // namespace
}  // namespace tarn

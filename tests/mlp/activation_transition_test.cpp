/*
 * Tests append_activation_transition, which appends an exchange phase and then a compute phase of
 * GeLU kernels to a schedule under construction, pairing source and destination blocks by
 * position. A block that stays on its tile is read in place. Every other block becomes one
 * transfer plus a staging allocation packed into the destination tile's exchange window, clear of
 * storage live during the transition. The kernel follows the data type, and a rejected input
 * leaves phases and allocations exactly as they were.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn/mlp.hpp"

namespace tarn {
namespace {

// Every block shares address, block row and column, row start and column start; only tensor, tile,
// rows and columns vary, so a layout mismatch comes from those or from an explicit edit.
BlockPlacement block(std::size_t tensor, std::uint16_t tile, std::uint16_t rows,
                     std::uint16_t columns = 64) {
    return BlockPlacement{.tensor = TensorId{tensor},
                          .tile = tile,
                          .address = 0xa0000,
                          .block_row = 1,
                          .block_column = 2,
                          .row_start = 13,
                          .rows = rows,
                          .column_start = 128,
                          .columns = columns};
}

// A growing schedule that already holds three phases and one allocation.
struct Growing {
    // Three phases put the appended exchange at index 3 and its compute phase at index 4, which
    // exchange() and compute() read.
    std::vector<Phase> phases{Phase::Exchange{}, Phase::Compute{.op = OpId{1}, .commands = {}},
                              Phase::Exchange{}};
    // Tensor 99 on tile 0 is the allocation a successful append keeps at index 0 and a failed one
    // must leave alone.
    std::vector<Allocation> allocations{Allocation{.tensor = TensorId{99},
                                                   .tile = 0,
                                                   .address = 0x50000,
                                                   .size = 64,
                                                   .live_from = 0,
                                                   .live_until = 3,
                                                   .kind = AllocationKind::Home{}}};

    Result<void> append(const std::vector<BlockPlacement>& source,
                        const std::vector<BlockPlacement>& destination,
                        GemmDataType data_type = GemmDataType::F32{}, std::size_t layer = 2) {
        return append_activation_transition(phases, allocations, source, destination, layer,
                                            data_type);
    }
    // at() throws if fewer phases exist; the dereference relies on phase 3 being an exchange and
    // phase 4 a compute.
    const Phase::Exchange& exchange() const { return *phases.at(3).exchange(); }
    const Phase::Compute& compute() const { return *phases.at(4).compute(); }
};

TEST(ActivationTransition, LocalBlocksAreReadInPlace) {
    Growing growing;
    ASSERT_TRUE(
        growing.append({block(10, 3, 10), block(11, 4, 64)}, {block(20, 3, 10), block(21, 4, 64)}));
    ASSERT_EQ(growing.phases.size(), 5u);
    EXPECT_TRUE(growing.exchange().transfers.empty());
    EXPECT_EQ(growing.allocations.size(), 1u);
    const Phase::Compute& compute = growing.compute();
    EXPECT_EQ(compute.op, OpId{4});
    ASSERT_EQ(compute.commands.size(), 2u);
    // For the 10 x 64 block on tile 3 the command names the source tensor as both inputs and
    // writes tensor 20. It takes shape {10, 64} and the rows, columns and block coordinates from
    // the block, and carries the layer in role and labels.
    const KernelCommand expected{.tile = 3,
                                 .output = TensorId{20},
                                 .inputs = {TensorId{10}, TensorId{10}},
                                 .arguments = {10, 1, 4},
                                 .specialization = {.operation = "gelu_c16_to_a8",
                                                    .shape = {10, 64},
                                                    .worker_count = 6,
                                                    .role = "layer-2",
                                                    .alignment = 8},
                                 .metadata = {{"label", "MLP layer 2 GeLU"},
                                              {"layer", "2"},
                                              {"rows", "10"},
                                              {"columns", "64"},
                                              {"output_block_row", "1"},
                                              {"output_block_column", "2"}}};
    EXPECT_EQ(compute.commands[0], expected);
    // The 64-row block's arguments start with its row count, as the 10-row block's do.
    EXPECT_EQ(compute.commands[1].arguments, (InlineVector<std::uint32_t, 3>{64, 10, 4}));
    EXPECT_EQ(compute.commands[1].tile, 4);
}

TEST(ActivationTransition, KernelFollowsTheDataType) {
    struct Case {
        const char* name;
        GemmDataType data_type;
        const char* operation;
    };
    const Case cases[] = {
        {"F32", GemmDataType::F32{}, "gelu_c16_to_a8"},
        {"F16", GemmDataType::F16{}, "gelu_f16_c16_to_a16"},
        {"F16F8Weights", GemmDataType::F16F8Weights{5}, "gelu_f16_c16_to_a16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Growing growing;
        // Tensor 10 moves from tile 1 to tile 2 while tensor 11 already lives on tile 2, so
        // exactly one transfer appears.
        ASSERT_TRUE(growing.append({block(10, 1, 16), block(11, 2, 16)},
                                   {block(20, 2, 16), block(21, 2, 16)}, c.data_type));
        for (const KernelCommand& command : growing.compute().commands) {
            EXPECT_EQ(command.specialization.operation, c.operation);
        }
        // One block crossed tiles: its bytes follow the element size.
        ASSERT_EQ(growing.exchange().transfers.size(), 1u);
        // For FP32 that is 16 x 64 x 4 = 4096 bytes.
        EXPECT_EQ(growing.exchange().transfers[0].bytes, 16 * 64 * c.data_type.element_bytes());
    }
}

// Remote blocks land in the destination's exchange window, packed per tile in block order
// at 32-byte boundaries; a local block on the same tile takes no window space.
TEST(ActivationTransition, RemoteBlocksArePackedIntoTheWindow) {
    Growing growing;
    // 13 x 12 FP16 elements: 312 bytes, so the second block lands at 0x50000 + 320.
    ASSERT_TRUE(growing.append(
        {block(10, 1, 13, 12), block(11, 5, 13, 12), block(12, 2, 13, 12), block(13, 3, 13, 12)},
        {block(20, 5, 13, 12), block(21, 5, 13, 12), block(22, 5, 13, 12), block(23, 6, 13, 12)},
        GemmDataType::F16{}, 0));
    // Tile 5's own source block stays put, so tiles 1, 2 and 3 each send one block: two to tile 5
    // and one to tile 6, where packing restarts at the window base.
    EXPECT_EQ(growing.exchange().transfers, (std::vector<Transfer>{{1, 5, TensorId{10}, 312},
                                                                   {2, 5, TensorId{12}, 312},
                                                                   {3, 6, TensorId{13}, 312}}));
    // Staging allocations live 3..4 from the appended exchange phase and follow the existing
    // allocation in transfer order.
    const auto staging = [](std::size_t tensor, std::uint16_t tile, std::uint32_t address) {
        return Allocation{.tensor = TensorId{tensor},
                          .tile = tile,
                          .address = address,
                          .size = 312,
                          .live_from = 3,
                          .live_until = 4,
                          .kind = AllocationKind::ExchangeStaging{3}};
    };
    EXPECT_EQ(growing.allocations,
              (std::vector<Allocation>{growing.allocations[0], staging(10, 5, 0x50000),
                                       staging(12, 5, 0x50000 + 320), staging(13, 6, 0x50000)}));
    EXPECT_EQ(growing.compute().commands.size(), 4u);
    EXPECT_EQ(growing.compute().commands[0].specialization.role, "layer-0");
}

// Staging avoids window bytes held while the transition runs, through its compute phase
// where the kernels read it, and reuses bytes whose storage has ended.
TEST(ActivationTransition, RemoteBlocksLandClearOfLiveStorage) {
    Growing growing;
    const auto home = [](std::size_t tensor, std::uint32_t address, std::uint32_t size,
                         std::size_t live_from, std::size_t live_until) {
        return Allocation{.tensor = TensorId{tensor},
                          .tile = 5,
                          .address = address,
                          .size = size,
                          .live_from = live_from,
                          .live_until = live_until,
                          .kind = AllocationKind::Home{}};
    };
    // Tile 5 holds 0x50000..0x50100 for good, 0x50100..0x50400 until phase 3, and 0x50280..0x502A0
    // from phase 4 on.
    growing.allocations.push_back(home(90, 0x50000, 0x100, 0, LIVE_FOREVER));
    growing.allocations.push_back(home(91, 0x50100, 0x300, 0, 3));  // ended before phase 3
    growing.allocations.push_back(home(92, 0x50280, 0x20, 4, LIVE_FOREVER));  // from the compute
    // Two 312-byte FP16 blocks: the first fits below tensor 92, the second only above it.
    ASSERT_TRUE(growing.append({block(10, 1, 13, 12), block(11, 2, 13, 12)},
                               {block(20, 5, 13, 12), block(21, 5, 13, 12)}, GemmDataType::F16{}));
    // One existing plus three added allocations put the two staging blocks at indices 4 and 5.
    ASSERT_EQ(growing.allocations.size(), 6u);
    // 0x50100 + 312 = 0x50238 ends below tensor 92 at 0x50280. The next 32-byte slot, 0x50240,
    // would end at 0x50378 across tensor 92, so the second block moves to 0x502A0, just past it.
    EXPECT_EQ(growing.allocations[4].address, 0x50100u);
    EXPECT_EQ(growing.allocations[5].address, 0x502a0u);
}

TEST(ActivationTransition, RejectsWhatCannotBeDeliveredAndChangesNothing) {
    struct Case {
        const char* name;
        std::vector<BlockPlacement> source;
        std::vector<BlockPlacement> destination;
        CompileError error;
    };
    // Copies a block and applies one edit, giving a layout that differs in a single field.
    const auto shifted = [](BlockPlacement b, auto&& edit) {
        edit(b);
        return b;
    };
    // Each row runs on the default FP32 layer 2. A 64-row block is 64 x 64 x 4 = 16384 bytes, so
    // two fill 0x50000..0x58000 and a third would end at 0x5C000.
    const Case cases[] = {
        {"counts differ",
         {block(10, 1, 16), block(11, 1, 16)},
         {block(20, 1, 16)},
         CompileError::graph("MLP activation block counts differ between layers")},
        {"row start differs",
         {block(10, 1, 16)},
         {shifted(block(20, 1, 16), [](auto& b) { b.row_start = 14; })},
         CompileError::graph("MLP activation block layouts differ between layers")},
        {"rows differ",
         {block(10, 1, 16)},
         {block(20, 1, 17)},
         CompileError::graph("MLP activation block layouts differ between layers")},
        {"column start differs",
         {block(10, 1, 16)},
         {shifted(block(20, 1, 16), [](auto& b) { b.column_start = 0; })},
         CompileError::graph("MLP activation block layouts differ between layers")},
        {"columns differ",
         {block(10, 1, 16)},
         {block(20, 1, 16, 32)},
         CompileError::graph("MLP activation block layouts differ between layers")},
        // 65 FP32 rows of 64 columns: 16640 bytes, beyond one 16592-byte transfer.
        {"remote block beyond one transfer",
         {block(10, 1, 64), block(11, 1, 65)},
         {block(20, 2, 64), block(21, 3, 65)},
         CompileError::graph("MLP activation blocks of 16640 bytes exceed one exchange transfer")},
        // The same source block listed twice for one tile would be sent there twice.
        {"source listed twice",
         {block(10, 1, 16), block(10, 1, 16)},
         {block(20, 5, 16), block(21, 5, 16)},
         CompileError::graph("MLP activation sources name tensor 10 on tile 1 twice")},
        {"one tensor sent to a tile from two tiles",
         {block(10, 1, 16), block(10, 2, 16)},
         {block(20, 5, 16), block(21, 5, 16)},
         CompileError::graph("MLP activation sends tensor 10 to tile 5 twice")},
        {"destination listed twice",
         {block(10, 1, 16), block(11, 2, 16)},
         {block(20, 5, 16), block(20, 5, 16)},
         CompileError::graph("MLP activation destinations name tensor 20 on tile 5 twice")},
        // Two 16384-byte blocks fill the 32 KiB window; the third does not fit.
        {"window exhausted",
         {block(10, 1, 64), block(11, 2, 64), block(12, 3, 64)},
         {block(20, 5, 64), block(21, 5, 64), block(22, 5, 64)},
         CompileError::memory("MLP transition staging exhausts tile 5: 0x5c000 exceeds 0x58000")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Growing growing;
        // A copy taken before the call lets the checks below show that a failure changes neither
        // phases nor allocations.
        const Growing before = growing;
        const auto appended = growing.append(c.source, c.destination);
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error(), c.error);
        EXPECT_EQ(growing.phases, before.phases);
        EXPECT_EQ(growing.allocations, before.allocations);
    }
}

// A block that stays on its tile is never sent, so its size is no transfer's concern.
TEST(ActivationTransition, LocalBlockBeyondOneTransferIsAccepted) {
    Growing growing;
    // 128 x 64 x 4 = 32768 bytes, far beyond the 16592-byte transfer limit, yet accepted since the
    // block stays on tile 1.
    ASSERT_TRUE(growing.append({block(10, 1, 128)}, {block(20, 1, 128)}));
    EXPECT_TRUE(growing.exchange().transfers.empty());
}

}  // namespace
}  // namespace tarn

// Graph tensors loaded into and read back from a compiled schedule's layouts.
#include "emulator/graph_shares.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "graph_test_support.hpp"
#include "tarn/compile.hpp"
#include "tarn/encoder.hpp"

namespace tarn::emulator {
namespace {

// Tensor `tensor` gets the values tensor x 100000 + i, so an element read from the wrong tensor or
// the wrong position shows up as a mismatch: tensor 1, element 16, is 100016.
std::vector<float> numbered(std::size_t count, std::size_t tensor) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = static_cast<float>(tensor * 100000 + i);
    }
    return values;
}

// Dereferences the home address unchecked, so callers pass only a tensor and tile that the
// compiled schedule gives home storage.
std::uint32_t home_of(const Schedule& schedule, TensorId tensor, std::uint16_t tile) {
    return *AllocationIndex(schedule.allocations).home_address(tensor, tile);
}

TEST(GraphShares, EveryEncoderTensorRoundTripsThroughItsLayout) {
    auto graph = encoder_graph(EncoderConfig{});
    ASSERT_TRUE(graph.has_value());
    // One tile and 64 tiles give different share layouts for the same graph.
    for (std::uint16_t tiles : {std::uint16_t{1}, std::uint16_t{64}}) {
        SCOPED_TRACE(tiles);
        CompilerOptions options;
        options.tile_count = tiles;
        auto schedule = compile(*graph, options);
        ASSERT_TRUE(schedule.has_value()) << schedule.error();
        TileImages images;
        for (const Tensor& tensor : graph->tensors) {
            SCOPED_TRACE(tensor.name);
            // Sized by the tensor's own element count, so a load never fails on the number of
            // values.
            const auto values = numbered(*tensor.elements(), tensor.id.value);
            auto loaded =
                load_graph_tensor(*graph, *schedule, tensor.id, values, images.callback());
            ASSERT_TRUE(loaded.has_value()) << loaded.error();
            // Read back right after its own load, before the next tensor writes into the same
            // images, so only this tensor's bytes have to survive.
            auto read = read_graph_tensor(*graph, *schedule, tensor.id, images.callback());
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(*read, values);
        }
    }
}

// A rank-2 weight sharded by columns holds whole columns, each top to bottom; everything
// else holds runs of row-major elements, a row split between tiles where the share ends.
TEST(GraphShares, SharesHoldColumnsOfWeightsAndRowMajorRunsOfTheRest) {
    Graph graph;
    const TensorId x = graph.input("x", {3, 100});   // 1200 bytes: 2 tiles of 150 elements
    const TensorId w = graph.weight("w", {16, 32});  // 2048 bytes: 2 tiles of 16 columns
    // Both are read by later phases, so their storage is live together.
    ASSERT_TRUE(graph.mark_output(*graph.gelu("gx", x)).has_value());
    ASSERT_TRUE(graph.mark_output(*graph.gelu("gw", w)).has_value());
    auto schedule = compile(graph, CompilerOptions{});
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    TileImages images;
    const auto xs = numbered(300, 0);
    const auto ws = numbered(512, 1);
    ASSERT_TRUE(load_graph_tensor(graph, *schedule, x, xs, images.callback()).has_value());
    ASSERT_TRUE(load_graph_tensor(graph, *schedule, w, ws, images.callback()).has_value());

    // x's 300 elements split into shares of 150, so tile 1 starts at row-major element 150 (row 1,
    // column 50).
    EXPECT_EQ(read_floats(images(1), home_of(*schedule, x, 1), 2),
              (std::vector<float>{xs[150], xs[151]}));
    // Tile 1 holds columns 16 to 31 of w: w[0][16], w[1][16], ... then w[0][17].
    const auto held = read_floats(images(1), home_of(*schedule, w, 1), 17);
    EXPECT_EQ(held[0], ws[16]);
    // w[1][16] sits at row-major index 1 x 32 + 16 = 48.
    EXPECT_EQ(held[1], ws[32 + 16]);
    // After 16 rows of column 16 comes w[0][17], row-major index 17.
    EXPECT_EQ(held[16], ws[17]);
}

TEST(GraphShares, RefusesLoadsThatDoNotFitAndChangesNothing) {
    Graph graph;
    const TensorId odd = graph.input("odd", {257});  // 1028 bytes: shares of 514 bytes
    const TensorId x = graph.input("x", {4, 64});
    ASSERT_TRUE(graph.mark_output(*graph.gelu("g", x)).has_value());
    ASSERT_TRUE(graph.mark_output(odd).has_value());
    auto schedule = compile(graph, CompilerOptions{});
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    // A copy of the schedule without x's home on tile 0, so the "no home allocation" case runs
    // apart from the others.
    Schedule homeless = *schedule;
    std::erase_if(homeless.allocations, [x](const Allocation& allocation) {
        return allocation.tensor == x && allocation.tile == 0;
    });

    struct Case {
        const char* name;
        const Schedule* schedule;
        TensorId tensor;
        std::size_t count;
        const char* message;
    };
    // Each case breaks exactly one precondition of the load, and the error message names that one.
    const Case cases[] = {
        {"a share that cuts an element", &*schedule, odd, 257,
         "tensor 0 (odd): a share of 514 bytes cuts a 4-byte element in two"},
        {"too few values", &*schedule, x, 255, "tensor 1 (x) holds 256 elements, got 255"},
        {"a tile without home storage", &homeless, x, 256,
         "tensor 1 (x) has no home allocation on tile 0"},
        {"a tensor without a layout", &*schedule, TensorId{9}, 1,
         "tensor 9 has no layout in the compiled schedule"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Fresh images for each case, so the zero check below sees only this case's writes.
        TileImages images;
        auto loaded = load_graph_tensor(graph, *entry.schedule, entry.tensor,
                                        std::vector<float>(entry.count, 1.0f), images.callback());
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().message, entry.message);
        // Images exist only for tiles the load touched; every byte of each one is still zero, so a
        // refused load wrote nothing.
        for (const auto& [tile, image] : images.images()) {
            EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](auto b) { return b == 0; }))
                << "tile " << tile;
        }
    }
}

}  // namespace
}  // namespace tarn::emulator

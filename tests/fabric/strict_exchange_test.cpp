// The fabric moves exactly the bytes the transfer mode moves, on compiled and hand-made
// schedules: every row shape, multicast, relays, far tiles, long sends.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fabric/fabric_test_support.hpp"
#include "tarn/compile.hpp"
#include "tarn/encoder.hpp"
#include "tarn/gemm.hpp"

namespace tarn::fabric_test {
namespace {

using exchange::Topology;

// Lowers `schedule`, runs it both ways from equal images and expects equal images.
void expect_fabric_matches_transfers(const Schedule& schedule, Card actual, Card expected) {
    // The same lowering result drives both runs. Any difference in bytes therefore comes from how
    // the fabric runs it, not from how the schedule was lowered.
    auto phases = schedule.lower_exchanges(Topology::brisa());
    ASSERT_TRUE(phases) << phases.error();
    // Adds up the epochs across phases. The test fails if none exist, since an empty lowering
    // would leave both cards equal without testing anything.
    std::size_t epochs = 0;
    for (const LoweredExchangePhase& phase : *phases) {
        epochs += phase.epochs.size();
    }
    ASSERT_GT(epochs, 0u);
    // Fabric failures are returned as text, so the message shows in the failed expectation. The
    // image comparison below still runs.
    EXPECT_EQ(run_strict(*phases, actual), "");
    run_transfer_mode(schedule, *phases, expected);
    // Compares every tile either card touched. The comparison fills in any image that only one
    // side created, so a tile written by one run and not the other still differs.
    EXPECT_EQ(first_difference(actual, expected), "");
}

TEST(StrictExchange, MatchesTransfersOnCompiledEncoderBlock) {
    auto graph = encoder_graph(EncoderConfig{});
    ASSERT_TRUE(graph) << graph.error();
    auto schedule = compile(*graph, CompilerOptions{});
    ASSERT_TRUE(schedule) << schedule.error();
    // Compiled schedules use the whole image, so the pattern starts at 0x50000 and runs to the end
    // of the image instead of stopping at 0x70000.
    expect_fabric_matches_transfers(*schedule, Card(0x50000, IMAGE_BYTES),
                                    Card(0x50000, IMAGE_BYTES));
}

TEST(StrictExchange, MatchesTransfersOnBlockedGemms) {
    // Runs the same blocked GEMM plan twice, once in F32 and once in F16 with F8 weights, checking
    // the fabric for each.
    const GemmDataType types[] = {GemmDataType::F32{}, GemmDataType::F16F8Weights{2}};
    for (const GemmDataType& data_type : types) {
        SCOPED_TRACE(testing::PrintToString(data_type));
        auto plan = plan_blocked_gemm(BlockedGemmConfig{.rows = 200,
                                                        .inner_dimension = 256,
                                                        .columns = 384,
                                                        .block_dimension = 64,
                                                        .inner_block_dimension = 32,
                                                        .row_block_dimension = 24,
                                                        .tile_count = 40,
                                                        .data_base = 0xa0000,
                                                        .data_limit = 0xe8000,
                                                        .data_type = data_type,
                                                        .retain_profile_metadata = false});
        ASSERT_TRUE(plan) << plan.error();
        expect_fabric_matches_transfers(plan->schedule, Card(0x50000, IMAGE_BYTES),
                                        Card(0x50000, IMAGE_BYTES));
    }
}

// Tile k sends one word of tensor k to tile k + 1, the last to tile 0.
std::vector<Move> ring(std::uint16_t tiles) {
    std::vector<Move> moves;
    for (std::uint16_t k = 0; k < tiles; ++k) {
        // The modulo wraps the last tile back to tile 0, closing the ring; each tile sends its own
        // tensor. With 16 tiles, tile 15 sends to tile 0.
        moves.push_back(Move{k, static_cast<std::uint16_t>((k + 1) % tiles), k, 1});
    }
    return moves;
}

TEST(StrictExchange, MatchesTransfersOnHandMadeExchanges) {
    struct Case {
        const char* name;
        std::uint16_t tiles;
        std::vector<Move> moves;
    };
    // Each case is a list of moves written as from, to, tensor, words, and relay where present. A
    // relay move sends the copy its sender received earlier in the same phase.
    const Case cases[] = {
        {"point, 16 words", 2, {{0, 1, 0, 16}}},
        {"point, one word", 2, {{0, 1, 0, 1}}},
        {"point, 51, 52 and 53 words", 6, {{0, 1, 0, 51}, {2, 3, 1, 52}, {4, 5, 2, 53}}},
        {"point with a send-off", 2, {{0, 1, 0, 100}}},
        {"point, the largest transfer", 2, {{0, 1, 0, 4148}}},
        {"point from the far corner (no leading delay)", 781, {{780, 0, 0, 16}}},
        {"point against the direction", 47, {{46, 0, 0, 16}}},
        {"multicast", 4, {{0, 1, 0, 16}, {0, 2, 0, 16}, {0, 3, 0, 16}}},
        {"multicast, one word, far apart", 47, {{0, 1, 0, 1}, {0, 46, 0, 1}}},
        {"multicast, 52 and 100 words",
         5,
         {{0, 1, 0, 52}, {0, 2, 0, 52}, {3, 1, 1, 100}, {3, 4, 1, 100}}},
        {"three slots on one timeline", 4, {{0, 1, 0, 16}, {2, 3, 1, 16}, {1, 2, 2, 16}}},
        {"relay within the phase", 4, {{3, 1, 0, 16}, {1, 3, 0, 16, true}}},
        {"ring of 16 over two slots", 16, ring(16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Default cards pattern only 0x50000 to 0x70000, which covers the home and staging
        // addresses that `exchange_of` uses.
        expect_fabric_matches_transfers(exchange_of(c.tiles, c.moves), Card(), Card());
    }
}

// Sends anywhere on the card, of every receive shape, alone or multicast, over any number
// of slots: whatever the lowering builds, the fabric runs it clean and moves the bytes the
// transfer mode moves.
RC_GTEST_PROP(StrictExchange, RandomExchangesMatchTransfers, ()) {
    // Rapidcheck's `inRange` excludes its upper bound, so this gives 1 to 6 tensors, senders on
    // tiles 0 to 1471, 1 to 89 words and 1 to 3 receivers.
    const auto tensors = *rc::gen::inRange<std::size_t>(1, 7);
    std::vector<Move> moves;
    for (std::size_t t = 0; t < tensors; ++t) {
        const auto from = *rc::gen::inRange<std::uint16_t>(0, 1472);
        const auto words = *rc::gen::inRange<std::uint32_t>(1, 90);
        const auto receivers = *rc::gen::inRange<std::size_t>(1, 4);
        // Offsets from the sender keep every receiver off it; a repeat just drops out.
        std::set<std::uint16_t> to;
        for (std::size_t r = 0; r < receivers; ++r) {
            const auto offset = *rc::gen::inRange<std::uint32_t>(1, 1472);
            // The offset is at least 1 and less than 1472, so the sum modulo 1472 never lands on
            // the sender. For example, a sender on tile 1400 with offset 100 reaches tile 28.
            to.insert(static_cast<std::uint16_t>((from + offset) % 1472));
        }
        for (std::uint16_t tile : to) {
            // All receivers of tensor t share one sender and word count, making this a multicast
            // whenever the set holds more than one tile.
            moves.push_back(Move{from, tile, t, words});
        }
    }
    const Schedule schedule = exchange_of(1472, moves);
    auto phases = schedule.lower_exchanges(Topology::brisa());
    RC_ASSERT(phases.has_value());
    Card actual;
    Card expected;
    // `RC_ASSERT` stops the property at the first failing run, and rapidcheck then shrinks the
    // generated moves.
    RC_ASSERT(run_strict(*phases, actual) == std::string());
    run_transfer_mode(schedule, *phases, expected);
    RC_ASSERT(first_difference(actual, expected) == std::string());
}

}  // namespace
}  // namespace tarn::fabric_test

// Lowering must stay exact while its internals change for speed: every plan below lowers to
// the same exchange phases and tile programs, value for value, as when these digests were
// recorded, and to the same result whatever the number of workers.
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tarn/attention.hpp"
#include "tarn/compile.hpp"
#include "tarn/encoder.hpp"
#include "tarn/gemm.hpp"
#include "tarn/lowering.hpp"
#include "tarn/mlp.hpp"
#include "tarn/rowwise.hpp"

namespace tarn {
namespace {

using exchange::Topology;

// FNV-1a over the printed records: the printing shows every field of every record.
template <class Records>
std::uint64_t digest(const Records& records) {
    // Each record is printed through its stream operator, one per line, and the whole text is
    // hashed; an empty record list hashes the empty string and returns the starting value
    // unchanged.
    std::ostringstream text;
    for (const auto& record : records) {
        text << record << '\n';
    }
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (char c : text.str()) {
        // XOR-ing the byte before multiplying is the 1a order. The cast to unsigned char keeps
        // bytes above 0x7f from sign-extending into the high bits, which would change every
        // digest.
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    }
    return hash;
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions returning
// void; a failed step is reported and the test carries on.
Schedule encoder() {
    auto graph = encoder_graph(EncoderConfig{});
    EXPECT_TRUE(graph) << graph.error();
    auto schedule = compile(*graph, CompilerOptions{});
    EXPECT_TRUE(schedule) << schedule.error();
    return *schedule;
}

// Every number here feeds the recorded digests, so changing any field, or the data type or
// profiling flag chosen by the table below, changes both digests.
Schedule gemm(GemmDataType data_type, bool profiling) {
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
                                                    .retain_profile_metadata = profiling});
    EXPECT_TRUE(plan) << plan.error();
    return plan->schedule;
}

// The fixed values are part of what the attention digests record; the zero fields are passed
// exactly as shown.
Schedule attention() {
    auto plan = plan_flash_attention(FlashAttentionConfig{.batch_size = 2,
                                                          .query_sequence_length = 0,
                                                          .sequence_length = 100,
                                                          .hidden_size = 192,
                                                          .attention_heads = 3,
                                                          .query_block_rows = 0,
                                                          .key_block_rows = 30,
                                                          .tile_count = 40,
                                                          .data_base = 0xa0000,
                                                          .data_limit = 0xe8000});
    EXPECT_TRUE(plan) << plan.error();
    return plan->schedule;
}

Schedule mlp() {
    const GemmDataType data_type = GemmDataType::F16{};
    // The row block is chosen by the same search the planner offers, using this plan's batch,
    // block, width and tile count; value_or(0) passes 0 when the search returns nothing.
    auto row_block = choose_gemm_row_block_for(40, 64, 192, 64, 12, data_type);
    auto plan = plan_blocked_mlp(BlockedMlpConfig{.batch = 40,
                                                  .width = 192,
                                                  .layers = 3,
                                                  .block_dimension = 64,
                                                  .inner_block_dimension = 64,
                                                  .row_block_dimension = row_block.value_or(0),
                                                  .tile_count = 12,
                                                  .data_base = 0xa0000,
                                                  .data_limit = 0xe8000,
                                                  .data_type = data_type});
    EXPECT_TRUE(plan) << plan.error();
    return plan->schedule;
}

Schedule layer_norm() {
    auto plan = plan_affine_layer_norm_f16(AffineLayerNormConfig{.rows = 100,
                                                                 .columns = 256,
                                                                 .row_block_dimension = 12,
                                                                 .tile_count = 16,
                                                                 .data_base = 0xa0000,
                                                                 .data_limit = 0xe8000,
                                                                 .epsilon_bits = 0x358637bd});
    EXPECT_TRUE(plan) << plan.error();
    return plan->schedule;
}

// One recorded case: a name for SCOPED_TRACE, a builder returning a fresh Schedule, and the
// digests of its lowered exchange phases and tile programs.
struct Golden {
    const char* name;
    Schedule (*schedule)();
    std::uint64_t exchanges;
    std::uint64_t programs;
};

// Captureless lambdas convert to the plain function pointer of Golden::schedule, which lets the
// two gemm variants share one builder.
const Golden GOLDEN[] = {
    {"encoder", encoder, 0x641d45caa3e37fb7ull, 0xcc558392f15bf473ull},
    {"gemm f32 profiled", [] { return gemm(GemmDataType::F32{}, true); }, 0x5f033fde682462full,
     0x6dc2ff00e0b14c7eull},
    {"gemm f8 weights", [] { return gemm(GemmDataType::F16F8Weights{-3}, false); },
     0x2473a859ed87bfd9ull, 0xcf354d342a4af675ull},
    {"attention", attention, 0xddc4ba48f6e783b9ull, 0xde15c3cf2191e4cbull},
    {"mlp", mlp, 0xa5930ad1bfade625ull, 0x6c9192c1983ff9dull},
    {"layer norm", layer_norm, 0xba98c800ecc70c51ull, 0x9c767b8064513ad1ull},
};

// Exchanges and programs are lowered by separate calls here; the next test checks that the
// combined call matches the same digests.
TEST(LoweringGolden, EveryPlanLowersAsRecorded) {
    for (const Golden& golden : GOLDEN) {
        SCOPED_TRACE(golden.name);
        const Schedule schedule = golden.schedule();
        auto exchanges = schedule.lower_exchanges(Topology::brisa());
        // ASSERT inside the loop ends the whole test, so a lowering error in one case also skips
        // the cases after it.
        ASSERT_TRUE(exchanges) << exchanges.error();
        auto programs = schedule.lower_tile_programs(Topology::brisa());
        ASSERT_TRUE(programs) << programs.error();
        EXPECT_EQ(digest(*exchanges), golden.exchanges);
        EXPECT_EQ(digest(*programs), golden.programs);
    }
}

// Lowering both at once gives the same records, and the programs read their streams from
// the exchange phases returned beside them rather than from a second lowering.
TEST(LoweringGolden, LoweringBothAtOnceGivesTheSameRecordsSharingStreams) {
    for (const Golden& golden : GOLDEN) {
        SCOPED_TRACE(golden.name);
        const Schedule schedule = golden.schedule();
        auto both = schedule.lower(Topology::brisa());
        ASSERT_TRUE(both) << both.error();
        EXPECT_EQ(digest(both->exchange_phases), golden.exchanges);
        EXPECT_EQ(digest(both->tile_programs), golden.programs);
        // Indexed by schedule phase number. Compute phases keep null entries, so each exchange
        // step must name a phase that was lowered as an exchange.
        std::vector<const LoweredExchangePhase*> exchange_of(schedule.phases.size(), nullptr);
        for (const LoweredExchangePhase& phase : both->exchange_phases) {
            exchange_of[phase.phase] = &phase;
        }
        std::size_t shared = 0;
        for (const LoweredTileProgram& program : both->tile_programs) {
            for (const LoweredTileStep& step : program.steps) {
                const auto exchange = step.exchange();
                if (!exchange) {
                    continue;
                }
                // A tile with no row of its own in the epoch gets a view that tests false and is
                // skipped; only tiles whose row is found are counted.
                const StreamView row =
                    exchange_of[exchange->phase]->epochs[exchange->epoch].find_row(program.tile);
                if (row) {
                    // same_stream checks that both views refer to one stored stream, so programs
                    // holding an equal copy of the words would fail here.
                    EXPECT_TRUE(exchange->row.same_stream(row));
                    ++shared;
                }
            }
        }
        // At least one shared row must be found, so the test cannot pass with nothing checked.
        EXPECT_GT(shared, 0U);
    }
}

// The reference results come from the default parallelism; each worker count must then reproduce
// them exactly, errors included.
TEST(LoweringGolden, WorkerCountChangesNothing) {
    for (const Golden& golden : GOLDEN) {
        SCOPED_TRACE(golden.name);
        const Schedule schedule = golden.schedule();
        const auto exchanges = schedule.lower_exchanges(Topology::brisa());
        const auto programs = schedule.lower_tile_programs(Topology::brisa());
        ASSERT_TRUE(exchanges && programs);
        for (int workers : {1, 2, 4}) {
            SCOPED_TRACE(testing::Message() << workers << " workers");
            // global_control caps TBB's parallelism for the whole process while it lives, and the
            // arena runs the lowering with that many slots. Both objects end with the loop
            // iteration, so the next count starts afresh.
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                                      static_cast<std::size_t>(workers));
            tbb::task_arena arena(workers);
            arena.execute([&] {
                EXPECT_EQ(schedule.lower_exchanges(Topology::brisa()), exchanges);
                EXPECT_EQ(schedule.lower_tile_programs(Topology::brisa()), programs);
            });
        }
    }
}

}  // namespace
}  // namespace tarn

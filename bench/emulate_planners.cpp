// Whole-card planner workloads emulated end to end: flash attention over 16 heads and the
// eight-layer F32 MLP, every exchange phase moved and every kernel run over the tile
// images they touch. Inputs stay zero: no kernel's work depends on the values.
#include <benchmark/benchmark.h>

#include "tarn/attention.hpp"
#include "tarn/emulate.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/mlp.hpp"

namespace {

// Lowers the schedule for the brisa topology once, untimed, and then times run_lowered_schedule on
// a single card. Any failure in lowering or running skips the benchmark with that error's text.
void run(benchmark::State& state, const tarn::Schedule& schedule, std::uint16_t tiles) {
    const tarn::exchange::Topology& topology = tarn::exchange::Topology::brisa();
    const auto lowered = schedule.lower(topology);
    if (!lowered) {
        state.SkipWithError(lowered.error().to_string().c_str());
        return;
    }
    // The card is built before the loop, so it persists across iterations, and with Iterations(1)
    // it is run exactly once.
    tarn::EmulatedCard card(tiles);
    for (auto _ : state) {
        auto ran = tarn::run_lowered_schedule(card, schedule, *lowered, topology);
        if (!ran) {
            state.SkipWithError(ran.error().to_string().c_str());
            return;
        }
    }
    // Read after the runs, this counts the tiles whose images the emulation touched out of the
    // `tiles` given.
    state.counters["tiles_touched"] = static_cast<double>(card.touched_tiles());
}

// Batch 8, sequence 256, 16 heads of 64: 1408 query tasks, one per tile.
void BM_EmulateFlashAttention16Heads(benchmark::State& state) {
    // A hidden size of 1024 over 16 heads gives a head dimension of 64, matching the comment
    // above.
    const auto plan =
        tarn::plan_flash_attention(tarn::FlashAttentionConfig{.batch_size = 8,
                                                              .query_sequence_length = 0,
                                                              .sequence_length = 256,
                                                              .hidden_size = 1024,
                                                              .attention_heads = 16,
                                                              .query_block_rows = 0,
                                                              .key_block_rows = 0,
                                                              .tile_count = 1472,
                                                              .data_base = 0xa0000,
                                                              .data_limit = 0xe8000});
    if (!plan) {
        state.SkipWithError(plan.error().to_string().c_str());
        return;
    }
    run(state, plan->schedule, 1472);
}
// One iteration timed by wall clock, because a single end-to-end emulation is the unit being
// measured.
BENCHMARK(BM_EmulateFlashAttention16Heads)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

// Eight F32 layers of 2048 x 2048 on 512 rows, fused through GELU transitions.
void BM_EmulateMlpEightLayers(benchmark::State& state) {
    const tarn::GemmDataType data_type = tarn::GemmDataType::F32{};
    // The arguments mirror the MLP config below: 512 rows, 64-column inner blocks, width 2048,
    // 64-column blocks, 1472 tiles. If no row block comes back, value_or(0) passes 0.
    const auto row_block = tarn::choose_gemm_row_block_for(512, 64, 2048, 64, 1472, data_type);
    const auto plan =
        tarn::plan_blocked_mlp(tarn::BlockedMlpConfig{.batch = 512,
                                                      .width = 2048,
                                                      .layers = 8,
                                                      .block_dimension = 64,
                                                      .inner_block_dimension = 64,
                                                      .row_block_dimension = row_block.value_or(0),
                                                      .tile_count = 1472,
                                                      .data_base = 0xa0000,
                                                      .data_limit = 0xe8000,
                                                      .data_type = data_type});
    if (!plan) {
        state.SkipWithError(plan.error().to_string().c_str());
        return;
    }
    // The card gets 1472 tiles, the same count the plan's config was given.
    run(state, plan->schedule, 1472);
}
BENCHMARK(BM_EmulateMlpEightLayers)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

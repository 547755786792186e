// Compiling encoder blocks: the default 64-tile block and a block spread over the whole
// 1472-tile card, plus the host reference of the default block.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_workloads.hpp"
#include "tarn/compile.hpp"
#include "tarn/encoder.hpp"

namespace {

// Builds the encoder graph once, outside the timed loop, and then times only the compile of that
// graph onto `tiles` tiles. If a compile fails, the benchmark is skipped with the compiler's error
// text and the loop stops. The allocations counter is rewritten on every iteration, so it reports
// the count from the last compile.
void compile_block(benchmark::State& state, tarn::EncoderConfig config, std::uint16_t tiles) {
    auto graph = tarn::encoder_graph(config);
    tarn::CompilerOptions options;
    options.tile_count = tiles;
    for (auto _ : state) {
        auto schedule = tarn::compile(*graph, options);
        if (!schedule) {
            state.SkipWithError(schedule.error().to_string().c_str());
            return;
        }
        state.counters["allocations"] = static_cast<double>(schedule->allocations.size());
        benchmark::DoNotOptimize(schedule);
    }
}

void BM_CompileDefaultEncoder(benchmark::State& state) {
    // A default-constructed config on 64 tiles, against the card-wide config on all 1472 tiles
    // below.
    compile_block(state, tarn::EncoderConfig{}, 64);
}
BENCHMARK(BM_CompileDefaultEncoder);

void BM_CompileCardWideEncoder(benchmark::State& state) {
    compile_block(state, tarn_bench::CARD_WIDE_ENCODER, tarn_bench::CARD_TILES);
}
BENCHMARK(BM_CompileCardWideEncoder)->Unit(benchmark::kMillisecond);

void BM_EncoderReference(benchmark::State& state) {
    const tarn::EncoderConfig config;
    const auto weights = tarn::EncoderWeights::deterministic(config);
    // The input holds sequence × hidden values, all 0.25, and the deterministic weights are built
    // once, so every iteration computes the same reference.
    std::vector<float> input(config.sequence * config.hidden, 0.25f);
    for (auto _ : state) {
        auto output = tarn::encoder_reference(config, input, weights);
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_EncoderReference)->Unit(benchmark::kMillisecond);

}  // namespace

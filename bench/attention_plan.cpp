// Flash attention planning of the two whole-card workloads, and planning followed by
// lowering to per-tile programs. Peak resident memory is the process's high-water mark
// (getrusage): run one benchmark per process (--benchmark_filter) to read it per workload.
#include <benchmark/benchmark.h>

#include "peak_memory.hpp"
#include "tarn/attention.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/lowering.hpp"

namespace {

// Argument 0: batch 8 × 16 heads × 256 rows, head dimension 64. Argument 1: batch 1 ×
// 16 heads × 1024 rows, width 1152 (head dimension 72, padded to 80).
tarn::FlashAttentionConfig workload(std::int64_t which) {
    const bool wide = which != 0;
    return tarn::FlashAttentionConfig{
        .batch_size = static_cast<std::uint16_t>(wide ? 1 : 8),
        .query_sequence_length = 0,
        .sequence_length = static_cast<std::uint16_t>(wide ? 1024 : 256),
        .hidden_size = static_cast<std::uint16_t>(wide ? 1152 : 1024),
        .attention_heads = 16,
        .query_block_rows = 0,
        .key_block_rows = 0,
        .tile_count = 1472,
        .data_base = 0xa0000,
        .data_limit = 0xe8000};
}

void BM_PlanFlashAttention(benchmark::State& state) {
    const tarn::FlashAttentionConfig config = workload(state.range(0));
    std::size_t commands = 0;
    for (auto _ : state) {
        auto plan = tarn::plan_flash_attention(config);
        if (!plan) {
            state.SkipWithError(plan.error().to_string().c_str());
            return;
        }
        commands = 0;
        for (const tarn::Phase& phase : plan->schedule.phases) {
            if (const auto* compute = phase.compute()) {
                commands += compute->commands.size();
            }
        }
        benchmark::DoNotOptimize(plan);
    }
    state.counters["commands"] = static_cast<double>(commands);
    tarn_bench::record_peak_memory(state);
}
BENCHMARK(BM_PlanFlashAttention)->Arg(0)->Arg(1)->ArgName("wide")->Unit(benchmark::kMillisecond);

void BM_PlanAndLowerFlashAttention(benchmark::State& state) {
    const tarn::FlashAttentionConfig config = workload(state.range(0));
    const tarn::exchange::Topology& topology = tarn::exchange::Topology::brisa();
    for (auto _ : state) {
        auto plan = tarn::plan_flash_attention(config);
        if (!plan) {
            state.SkipWithError(plan.error().to_string().c_str());
            return;
        }
        auto programs = plan->schedule.lower_tile_programs(topology);
        if (!programs) {
            state.SkipWithError(programs.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(programs);
    }
    tarn_bench::record_peak_memory(state);
}
BENCHMARK(BM_PlanAndLowerFlashAttention)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("wide")
    ->Unit(benchmark::kMillisecond);

}  // namespace

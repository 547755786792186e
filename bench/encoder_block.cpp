// Encoder blocks over the whole card: planning, verifying and lowering one BERT-large-sized
// block (S 512, H 1024, 16 heads, F 4096) and the stack of 24 such blocks, in FP16 and FP8
// weights. The peak_rss_mib counter is the process's peak resident size so far: run one
// benchmark per process (--benchmark_filter) for a per-case figure.
#include "tarn/encoder_block.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

#include "peak_memory.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/lowering.hpp"
#include "tarn/verify.hpp"

namespace {

tarn::EncoderBlockConfig bert_large(bool f8) {
    tarn::EncoderBlockConfig config;
    config.sequence = 512;
    config.hidden = 1024;
    config.heads = 16;
    config.feed_forward = 4096;
    config.tile_count = 1472;
    if (f8) {
        config.weights = tarn::GemmDataType::F16F8Weights{0};
    }
    return config;
}

// Argument 0: layers; argument 1: 1 for FP8 weights.
void BM_PlanEncoder(benchmark::State& state) {
    const auto config = bert_large(state.range(1) != 0);
    const auto layers = static_cast<std::uint16_t>(state.range(0));
    std::size_t allocations = 0;
    for (auto _ : state) {
        auto plan = tarn::plan_encoder_f16(config, layers);
        if (!plan) {
            state.SkipWithError(plan.error().to_string().c_str());
            return;
        }
        allocations = plan->schedule.allocations.size();
        benchmark::DoNotOptimize(plan);
    }
    state.counters["allocations"] = static_cast<double>(allocations);
    tarn_bench::record_peak_memory(state);
}
BENCHMARK(BM_PlanEncoder)
    ->Args({1, 0})
    ->Args({24, 0})
    ->Args({24, 1})
    ->ArgNames({"layers", "f8"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Seconds since `start`.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Plan, verify and lower to exchange streams and tile programs, as `tarn block` does; the
// counters plan_s, verify_s and lower_s split the time between the three.
void BM_PlanVerifyLowerEncoder(benchmark::State& state) {
    const auto config = bert_large(state.range(1) != 0);
    const auto layers = static_cast<std::uint16_t>(state.range(0));
    const auto& topology = tarn::exchange::Topology::brisa();
    double plan_s = 0;
    double verify_s = 0;
    double lower_s = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto plan = tarn::plan_encoder_f16(config, layers);
        if (!plan) {
            state.SkipWithError(plan.error().to_string().c_str());
            return;
        }
        plan_s = seconds_since(start);
        start = std::chrono::steady_clock::now();
        const auto hazards = tarn::verify_schedule(plan->schedule);
        if (!hazards.empty()) {
            state.SkipWithError(tarn::to_string(hazards.front()).c_str());
            return;
        }
        verify_s = seconds_since(start);
        start = std::chrono::steady_clock::now();
        auto lowered = plan->schedule.lower(topology);
        if (!lowered) {
            state.SkipWithError(lowered.error().to_string().c_str());
            return;
        }
        lower_s = seconds_since(start);
        benchmark::DoNotOptimize(lowered);
    }
    state.counters["plan_s"] = plan_s;
    state.counters["verify_s"] = verify_s;
    state.counters["lower_s"] = lower_s;
    tarn_bench::record_peak_memory(state);
}
BENCHMARK(BM_PlanVerifyLowerEncoder)
    ->Args({1, 0})
    ->Args({24, 0})
    ->ArgNames({"layers", "f8"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

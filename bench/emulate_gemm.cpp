// The whole-card 2048-cube F16 GEMM emulated end to end: every exchange phase moved and
// every kernel run over 1472 tile images, kernels in parallel over tiles. The figure that
// matters is multiply-adds per second per core.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/info.h>

#include <vector>

#include "bench_workloads.hpp"
#include "tarn/emulate.hpp"
#include "tarn/exchange/topology.hpp"

namespace {

std::vector<float> operand(std::size_t count, std::uint32_t seed) {
    std::vector<float> values(count);
    std::uint32_t state = seed;
    for (float& value : values) {
        state = state * 1664525u + 1013904223u;
        value = static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    return values;
}

// Argument: 0 for transfer mode, 1 for strict exchange.
void BM_EmulateCube2048F16(benchmark::State& state) {
    constexpr std::uint16_t d = 2048;
    const tarn::BlockedGemmConfig config = tarn_bench::cube(d, tarn::GemmDataType::F16{}, false);
    const auto plan = tarn::plan_blocked_gemm(config);
    if (!plan) {
        state.SkipWithError(plan.error().to_string().c_str());
        return;
    }
    const tarn::exchange::Topology& topology = tarn::exchange::Topology::brisa();
    const auto lowered = plan->schedule.lower(topology);
    if (!lowered) {
        state.SkipWithError(lowered.error().to_string().c_str());
        return;
    }
    tarn::EmulatedCard card(config.tile_count);
    const tarn::GemmOperandFormats formats = tarn::gemm_operand_formats(config.data_type);
    if (!tarn::load_blocks(card, operand(std::size_t{d} * d, 1), d, d, plan->left, formats.left) ||
        !tarn::load_blocks(card, operand(std::size_t{d} * d, 2), d, d, plan->right,
                           formats.right)) {
        state.SkipWithError("loading the operands failed");
        return;
    }
    const auto mode =
        state.range(0) == 0 ? tarn::ExchangeMode::Transfer : tarn::ExchangeMode::Strict;
    for (auto _ : state) {
        auto ran = tarn::run_lowered_schedule(card, plan->schedule, *lowered, topology, mode);
        if (!ran) {
            state.SkipWithError(ran.error().to_string().c_str());
            return;
        }
    }
    const double multiply_adds = double{d} * d * d;
    const auto cores = static_cast<double>(tbb::info::default_concurrency());
    state.counters["cores"] = cores;
    state.counters["multiply_adds_per_second_per_core"] =
        benchmark::Counter(multiply_adds / cores, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EmulateCube2048F16)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("strict")
    ->UseRealTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

// Blocked GEMM planning of whole-card cubes, with and without profiling metadata, and
// lowering the 2048-cube plan to per-tile programs.
#include <benchmark/benchmark.h>

#include "bench_workloads.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/gemm.hpp"
#include "tarn/lowering.hpp"

namespace {

using tarn_bench::cube;

tarn::GemmDataType f32_or_f16(std::int64_t argument) {
    return argument == 0 ? tarn::GemmDataType{tarn::GemmDataType::F32{}}
                         : tarn::GemmDataType{tarn::GemmDataType::F16{}};
}

// Arguments: cube size, 0 for F32 or 1 for F16, profiling metadata off (0) or on (1).
void BM_PlanBlockedGemm(benchmark::State& state) {
    const tarn::BlockedGemmConfig config = cube(static_cast<std::uint16_t>(state.range(0)),
                                                f32_or_f16(state.range(1)), state.range(2) != 0);
    std::size_t allocations = 0;
    for (auto _ : state) {
        auto plan = tarn::plan_blocked_gemm(config);
        if (!plan) {
            state.SkipWithError(plan.error().to_string().c_str());
            return;
        }
        allocations = plan->schedule.allocations.size();
        benchmark::DoNotOptimize(plan);
    }
    state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_PlanBlockedGemm)
    ->ArgsProduct({{1024, 2048, 4096}, {0, 1}, {0, 1}})
    ->ArgNames({"d", "f16", "profiling"})
    ->Unit(benchmark::kMillisecond);

// Argument: 0 for F32, 1 for F16; profiling metadata off.
void BM_LowerCube2048TilePrograms(benchmark::State& state) {
    const auto plan = tarn::plan_blocked_gemm(cube(2048, f32_or_f16(state.range(0)), false));
    if (!plan) {
        state.SkipWithError(plan.error().to_string().c_str());
        return;
    }
    const tarn::exchange::Topology& topology = tarn::exchange::Topology::brisa();
    for (auto _ : state) {
        auto programs = plan->schedule.lower_tile_programs(topology);
        if (!programs) {
            state.SkipWithError(programs.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(programs);
    }
}
BENCHMARK(BM_LowerCube2048TilePrograms)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

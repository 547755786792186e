// Verifying whole-card schedules, each beside planning the same schedule: the 2048- and
// 4096-cube FP32 GEMM plans and the encoder block compiled over the card.
#include <benchmark/benchmark.h>

#include "bench_workloads.hpp"
#include "tarn/compile.hpp"
#include "tarn/encoder.hpp"
#include "tarn/gemm.hpp"
#include "tarn/verify.hpp"

namespace {

// Reads the cube size from the benchmark argument (2048 or 4096, as registered below), both of
// which fit the 16-bit narrowing, and builds the FP32 cube config from it.
tarn::BlockedGemmConfig f32_cube(const benchmark::State& state) {
    return tarn_bench::cube(static_cast<std::uint16_t>(state.range(0)), tarn::GemmDataType::F32{},
                            false);
}

// Verifies `schedule` in every iteration; a schedule with hazards is an error.
void verify_each_iteration(benchmark::State& state, const tarn::Schedule& schedule) {
    // The schedule is built before this is called, so each iteration times verification alone,
    // always over the same schedule.
    for (auto _ : state) {
        auto hazards = tarn::verify_schedule(schedule);
        // The first hazard stops the run through SkipWithError, so a schedule with hazards is
        // reported as an error instead of being timed.
        if (!hazards.empty()) {
            state.SkipWithError(tarn::to_string(hazards.front()).c_str());
            return;
        }
        benchmark::DoNotOptimize(hazards);
    }
    // These counters let the verify time be read against the schedule's size. A run that was
    // skipped returns earlier and never sets them.
    state.counters["allocations"] = static_cast<double>(schedule.allocations.size());
    state.counters["phases"] = static_cast<double>(schedule.phases.size());
}

// Argument: cube size.
void BM_PlanGemmCube(benchmark::State& state) {
    // The config is made once, outside the timed loop, so each iteration times one full plan from
    // scratch.
    const tarn::BlockedGemmConfig config = f32_cube(state);
    for (auto _ : state) {
        auto plan = tarn::plan_blocked_gemm(config);
        if (!plan) {
            state.SkipWithError(plan.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(plan);
    }
}
BENCHMARK(BM_PlanGemmCube)->Arg(2048)->Arg(4096)->ArgName("d")->Unit(benchmark::kMillisecond);

// Argument: cube size.
void BM_VerifyGemmCube(benchmark::State& state) {
    // Plans once, untimed, with the same config that BM_PlanGemmCube uses at this size. The two
    // results can then be compared for one schedule.
    const auto plan = tarn::plan_blocked_gemm(f32_cube(state));
    if (!plan) {
        state.SkipWithError(plan.error().to_string().c_str());
        return;
    }
    verify_each_iteration(state, plan->schedule);
}
BENCHMARK(BM_VerifyGemmCube)->Arg(2048)->Arg(4096)->ArgName("d")->Unit(benchmark::kMillisecond);

// Default compiler options, with the tile count raised to the whole card.
tarn::CompilerOptions card_options() {
    tarn::CompilerOptions options;
    options.tile_count = tarn_bench::CARD_TILES;
    return options;
}

void BM_CompileCardWideEncoder(benchmark::State& state) {
    // The graph is built once, outside the loop, so each iteration times the compile alone.
    const auto graph = tarn::encoder_graph(tarn_bench::CARD_WIDE_ENCODER);
    const tarn::CompilerOptions options = card_options();
    for (auto _ : state) {
        auto schedule = tarn::compile(*graph, options);
        if (!schedule) {
            state.SkipWithError(schedule.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(schedule);
    }
}
BENCHMARK(BM_CompileCardWideEncoder)->Unit(benchmark::kMillisecond);

void BM_VerifyCardWideEncoder(benchmark::State& state) {
    const auto graph = tarn::encoder_graph(tarn_bench::CARD_WIDE_ENCODER);
    // Compiles once, untimed; a failed compile skips before verification starts.
    const auto schedule = tarn::compile(*graph, card_options());
    if (!schedule) {
        state.SkipWithError(schedule.error().to_string().c_str());
        return;
    }
    verify_each_iteration(state, *schedule);
}
BENCHMARK(BM_VerifyCardWideEncoder)->Unit(benchmark::kMillisecond);

}  // namespace

// The whole-card 2048-cube GEMM plan saved as JSON, read back, and drawn as the tarn
// command's memory picture.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "tarn/gemm.hpp"
#include "tarn/json.hpp"

#ifdef TARN_BENCH_PLOT
#include "figures.hpp"
#include "memory_picture.hpp"
#endif

namespace {

const tarn::Schedule& cube_2048() {
    static const tarn::Schedule schedule = [] {
        const tarn::GemmDataType f32 = tarn::GemmDataType::F32{};
        const auto row_block = tarn::choose_gemm_row_block_for(2048, 32, 2048, 64, 1472, f32);
        auto plan = tarn::plan_blocked_gemm(
            tarn::BlockedGemmConfig{.rows = 2048,
                                    .inner_dimension = 2048,
                                    .columns = 2048,
                                    .block_dimension = 64,
                                    .inner_block_dimension = 32,
                                    .row_block_dimension = row_block.value_or(0),
                                    .tile_count = 1472,
                                    .data_base = 0xa0000,
                                    .data_limit = 0xe8000,
                                    .data_type = f32,
                                    .retain_profile_metadata = false});
        return plan ? std::move(plan->schedule) : tarn::Schedule{};
    }();
    return schedule;
}

void BM_ExportCube2048(benchmark::State& state) {
    const tarn::Schedule& schedule = cube_2048();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = tarn::schedule_to_json(schedule);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ExportCube2048)->Unit(benchmark::kMillisecond);

void BM_ImportCube2048(benchmark::State& state) {
    const std::string text = tarn::schedule_to_json(cube_2048());
    for (auto _ : state) {
        auto schedule = tarn::schedule_from_json(text);
        if (!schedule || *schedule != cube_2048()) {
            state.SkipWithError("the round trip changed the schedule");
            return;
        }
        benchmark::DoNotOptimize(schedule);
    }
}
BENCHMARK(BM_ImportCube2048)->Unit(benchmark::kMillisecond);

#ifdef TARN_BENCH_PLOT
// Argument: 0 for PNG, 1 for SVG.
void BM_PlotCube2048(benchmark::State& state) {
    const tarn::Schedule& schedule = cube_2048();
    const bool svg = state.range(0) != 0;
    const std::string path = std::string(P_tmpdir) + (svg ? "/tarn_bench.svg" : "/tarn_bench.png");
    const auto format = svg ? tarn::tool::PictureFormat::Svg : tarn::tool::PictureFormat::Png;
    for (auto _ : state) {
        const tarn::tool::LiveBytes live = tarn::tool::live_bytes(schedule);
        const auto figures = tarn::tool::plan_figures(schedule, live);
        auto drawn = tarn::tool::draw_memory_picture(path, format, schedule, live,
                                                     figures.peak_tile, "2048-cube GEMM");
        if (!drawn) {
            state.SkipWithError(drawn.error().c_str());
            return;
        }
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_PlotCube2048)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

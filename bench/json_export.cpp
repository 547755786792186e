// The whole-card 2048-cube GEMM plan saved as JSON, read back, and drawn as the tarn
// command's memory picture.
//
// "MB/s" counts megabytes of JSON written or read per second; "peak_rss_mib" is a
// high-water mark, so run one benchmark per process (--benchmark_filter) to read it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "compiler/json/schedule_readers.hpp"
#include "peak_memory.hpp"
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

// Sets the size of the document and its megabytes per second over all iterations.
void count_bytes(benchmark::State& state, std::size_t bytes) {
    const double megabytes = static_cast<double>(bytes) / 1e6;
    state.counters["MB"] = megabytes;
    state.counters["MB/s"] = benchmark::Counter(megabytes * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
    tarn_bench::record_peak_memory(state);
}

void BM_ExportCube2048(benchmark::State& state) {
    const tarn::Schedule& schedule = cube_2048();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = tarn::schedule_to_json(schedule);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    count_bytes(state, bytes);
}
BENCHMARK(BM_ExportCube2048)->Unit(benchmark::kMillisecond);

// The comparison with the plan is made once, outside the timed loop: it walks the whole
// schedule again and would be counted as reading.
void BM_ImportCube2048(benchmark::State& state) {
    const std::string text = tarn::schedule_to_json(cube_2048());
    if (const auto schedule = tarn::schedule_from_json(text);
        !schedule || *schedule != cube_2048()) {
        state.SkipWithError("the round trip changed the schedule");
        return;
    }
    for (auto _ : state) {
        auto schedule = tarn::schedule_from_json(text);
        benchmark::DoNotOptimize(schedule);
    }
    count_bytes(state, text.size());
}
BENCHMARK(BM_ImportCube2048)->Unit(benchmark::kMillisecond);

// The reader import falls back to when the fast one declines a file (a key given twice,
// a byte order mark) and that words every fault: what such a file costs.
void BM_ImportCube2048Checked(benchmark::State& state) {
    const std::string text = tarn::schedule_to_json(cube_2048());
    for (auto _ : state) {
        auto schedule = tarn::json_detail::read_schedule_checked(text);
        benchmark::DoNotOptimize(schedule);
    }
    count_bytes(state, text.size());
}
BENCHMARK(BM_ImportCube2048Checked)->Unit(benchmark::kMillisecond);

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

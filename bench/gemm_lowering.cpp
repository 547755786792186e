// Lowering the whole-card 2048-cube GEMM plan to per-tile programs.
#include <benchmark/benchmark.h>

#include "tarn/exchange/topology.hpp"
#include "tarn/gemm.hpp"
#include "tarn/lowering.hpp"

namespace {

// Argument: 0 for F32, 1 for F16; profiling metadata off.
void BM_LowerCube2048TilePrograms(benchmark::State& state) {
    // Argument 0 picks F32 and any other value picks F16, so the data type is fixed before the row
    // block is tuned for it.
    const tarn::GemmDataType data_type = state.range(0) == 0
                                             ? tarn::GemmDataType{tarn::GemmDataType::F32{}}
                                             : tarn::GemmDataType{tarn::GemmDataType::F16{}};
    // The row block is tuned for this cube's 2048 x 2048 shape, 32-wide inner blocks and 64-wide
    // blocks on 1472 tiles; when tuning finds none, value_or(0) hands 0 to the planner and leaves
    // the outcome to it.
    const auto row_block = tarn::choose_gemm_row_block_for(2048, 32, 2048, 64, 1472, data_type);
    // Planning runs once, outside the timed loop, so only lowering is measured.
    const auto plan = tarn::plan_blocked_gemm({.rows = 2048,
                                               .inner_dimension = 2048,
                                               .columns = 2048,
                                               .block_dimension = 64,
                                               .inner_block_dimension = 32,
                                               .row_block_dimension = row_block.value_or(0),
                                               .tile_count = 1472,
                                               .data_base = 0xa0000,
                                               .data_limit = 0xe8000,
                                               .data_type = data_type,
                                               .retain_profile_metadata = false});
    if (!plan) {
        state.SkipWithError(plan.error().to_string().c_str());
        return;
    }
    const tarn::exchange::Topology& topology = tarn::exchange::Topology::brisa();
    for (auto _ : state) {
        // Every iteration lowers the same unchanged plan from scratch; the first failure reports
        // its error text and ends the benchmark.
        auto programs = plan->schedule.lower_tile_programs(topology);
        if (!programs) {
            state.SkipWithError(programs.error().to_string().c_str());
            return;
        }
        // Keeps the lowered programs from being optimised away.
        benchmark::DoNotOptimize(programs);
    }
}
BENCHMARK(BM_LowerCube2048TilePrograms)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

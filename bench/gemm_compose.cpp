// Appending a whole-card 1024-cube FP16 GEMM to a parent that already holds a 1024-cube
// GEMM on all 1472 tiles, once per resident tile assignment rule, reading the parent's
// output blocks as its distributed A16 input; and the bias add over its output blocks.
// peak_rss_mib is the process's peak resident set so far: run one benchmark at a time
// (--benchmark_filter) to read it per benchmark.
#include "tarn/gemm_compose.hpp"

#include <benchmark/benchmark.h>

#include <array>

#include "peak_memory.hpp"
#include "tarn/gemm.hpp"

namespace {

constexpr std::uint16_t TILES = 1472;
constexpr std::uint16_t CUBE = 1024;

tarn::BlockedGemmConfig cube(std::uint16_t inner_block, std::uint16_t row_block) {
    return tarn::BlockedGemmConfig{.rows = CUBE,
                                   .inner_dimension = CUBE,
                                   .columns = CUBE,
                                   .block_dimension = 64,
                                   .inner_block_dimension = inner_block,
                                   .row_block_dimension = row_block,
                                   .tile_count = TILES,
                                   .data_base = 0xa0000,
                                   .data_limit = 0xe8000,
                                   .data_type = tarn::GemmDataType::F16{},
                                   .retain_profile_metadata = false};
}

// The appended GEMM reads 64-column inner blocks, so the parent's 64-column output blocks
// cut with the same row block are exactly its left blocks.
std::uint16_t tuned_row_block() {
    return tarn::choose_gemm_row_block_for(CUBE, 64, CUBE, 64, TILES, tarn::GemmDataType::F16{})
        .value_or(0);
}

struct Parent {
    tarn::Schedule schedule;
    std::vector<tarn::BlockPlacement> output;
};

const Parent& parent() {
    static const Parent planned = [] {
        auto plan = tarn::plan_blocked_gemm(cube(32, tuned_row_block()));
        return plan ? Parent{std::move(plan->schedule), std::move(plan->output)} : Parent{};
    }();
    return planned;
}

tarn::MemoryPolicy policy(tarn::ResidentTileAssignment assignment) {
    const std::array high{tarn::Tarn21MemoryRegion::OrdinaryHigh};
    const std::array transient{tarn::Tarn21MemoryRegion::OrdinaryHigh,
                               tarn::Tarn21MemoryRegion::OrdinaryLow};
    auto memory = tarn::MemoryPolicy::tarn21(0x60000, 0xe8000, high, transient);
    memory->resident_tile_assignment = assignment;
    return *memory;
}

// Argument: 0 Balanced, 1 Fixed, 2 WindowBalanced counting the second half of the parent.
void BM_AppendA16Gemm(benchmark::State& state) {
    const Parent& base = parent();
    if (base.output.empty()) {
        state.SkipWithError("parent GEMM did not plan");
        return;
    }
    const std::array<tarn::ResidentTileAssignment, 3> rules = {
        tarn::ResidentTileAssignment::Balanced{}, tarn::ResidentTileAssignment::Fixed{},
        tarn::ResidentTileAssignment::WindowBalanced{base.schedule.allocations.size() / 2}};
    const tarn::MemoryPolicy memory = policy(rules.at(static_cast<std::size_t>(state.range(0))));
    const tarn::BlockedGemmConfig config = cube(64, tuned_row_block());
    std::size_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tarn::Schedule schedule = base.schedule;
        state.ResumeTiming();
        auto appended = tarn::append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
            schedule, base.output, config, memory);
        if (!appended) {
            state.SkipWithError(appended.error().to_string().c_str());
            return;
        }
        allocations = schedule.allocations.size() - base.schedule.allocations.size();
        benchmark::DoNotOptimize(appended);
    }
    state.counters["appended_allocations"] = static_cast<double>(allocations);
    tarn_bench::record_peak_memory(state);
}
BENCHMARK(BM_AppendA16Gemm)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_AppendBiasOverAppendedOutput(benchmark::State& state) {
    const Parent& base = parent();
    tarn::Schedule composed = base.schedule;
    auto appended = tarn::append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
        composed, base.output, cube(64, tuned_row_block()),
        policy(tarn::ResidentTileAssignment::Balanced{}));
    if (!appended) {
        state.SkipWithError(appended.error().to_string().c_str());
        return;
    }
    const std::array arenas{tarn::MemoryArena{0x88000, 0xe8000}};
    for (auto _ : state) {
        state.PauseTiming();
        tarn::Schedule schedule = composed;
        state.ResumeTiming();
        auto biases = tarn::append_bias_f16_c16_in_arenas(schedule, appended->output, arenas);
        if (!biases) {
            state.SkipWithError(biases.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(biases);
    }
    state.counters["output_blocks"] = static_cast<double>(appended->output.size());
    tarn_bench::record_peak_memory(state);
}
BENCHMARK(BM_AppendBiasOverAppendedOutput)->Unit(benchmark::kMillisecond);

}  // namespace

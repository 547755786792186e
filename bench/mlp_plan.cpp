// Blocked MLP planning of the two whole-card MLPs, beside planning their eight GEMMs alone
// (what chaining them should cost little more than), and planning then lowering to tile
// programs, and the whole-card plan checked against what every MLP plan promises. The
// peak_rss_mib counter is the process's peak resident size so far: run one
// benchmark per process (--benchmark_filter) for a per-case figure.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <optional>
#include <string>

#include "mlp/mlp_test_support.hpp"
#include "peak_memory.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/lowering.hpp"
#include "tarn/mlp.hpp"
#include "tarn/verify.hpp"

namespace {

// Argument 0: eight layers of 512 x 2048 in FP32; 1: eight layers of 1024 x 4096 in FP16.
tarn::BlockedMlpConfig card_mlp(std::int64_t which) {
    const bool f16 = which != 0;
    const std::uint16_t batch = f16 ? 1024 : 512;
    const std::uint16_t width = f16 ? 4096 : 2048;
    const tarn::GemmDataType data_type =
        f16 ? tarn::GemmDataType{tarn::GemmDataType::F16{}} : tarn::GemmDataType{};
    const auto row_block = tarn::choose_gemm_row_block_for(batch, 64, width, 64, 1472, data_type);
    return tarn::BlockedMlpConfig{.batch = batch,
                                  .width = width,
                                  .layers = 8,
                                  .block_dimension = 64,
                                  .inner_block_dimension = 64,
                                  .row_block_dimension = row_block.value_or(0),
                                  .tile_count = 1472,
                                  .data_base = 0xa0000,
                                  .data_limit = 0xe8000,
                                  .data_type = data_type};
}

void BM_PlanMlp(benchmark::State& state) {
    const tarn::BlockedMlpConfig config = card_mlp(state.range(0));
    std::size_t allocations = 0;
    for (auto _ : state) {
        auto plan = tarn::plan_blocked_mlp(config);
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
BENCHMARK(BM_PlanMlp)->Arg(0)->Arg(1)->ArgName("f16")->Unit(benchmark::kMillisecond);

// The eight layer GEMMs alone, without stacking, renumbering, splicing or transitions (the
// data base changes no work, so every layer keeps the first one's); argument 1 is 1 with
// profile metadata, as the MLP's own GEMMs carry it.
void BM_PlanLayerGemmsAlone(benchmark::State& state) {
    const tarn::BlockedMlpConfig config = card_mlp(state.range(0));
    const bool profiled = state.range(1) != 0;
    const auto gemm_config = [&](std::uint32_t data_base) {
        return tarn::BlockedGemmConfig{.rows = config.batch,
                                       .inner_dimension = config.width,
                                       .columns = config.width,
                                       .block_dimension = 64,
                                       .inner_block_dimension = 64,
                                       .row_block_dimension = config.row_block_dimension,
                                       .tile_count = 1472,
                                       .data_base = data_base,
                                       .data_limit = 0xe8000,
                                       .data_type = config.data_type,
                                       .retain_profile_metadata = profiled};
    };
    for (auto _ : state) {
        std::vector<tarn::BlockedGemmPlan> plans;
        for (int layer = 0; layer < config.layers; ++layer) {
            auto plan = tarn::plan_blocked_gemm(gemm_config(config.data_base));
            if (!plan) {
                state.SkipWithError(plan.error().to_string().c_str());
                return;
            }
            plans.push_back(std::move(*plan));
        }
        benchmark::DoNotOptimize(plans);
    }
    tarn_bench::record_peak_memory(state);
}
BENCHMARK(BM_PlanLayerGemmsAlone)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"f16", "profiled"})
    ->Unit(benchmark::kMillisecond);

void BM_PlanMlpThenLowerTilePrograms(benchmark::State& state) {
    const tarn::BlockedMlpConfig config = card_mlp(state.range(0));
    const tarn::exchange::Topology& topology = tarn::exchange::Topology::brisa();
    for (auto _ : state) {
        auto plan = tarn::plan_blocked_mlp(config);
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
BENCHMARK(BM_PlanMlpThenLowerTilePrograms)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("f16")
    ->Unit(benchmark::kMillisecond);

// Returns the first way the eight-layer 512 x 2048 F32 plan on the whole card breaks what
// every MLP plan promises, or nothing: the output rows where the input rows are, eight
// fused transitions and one final copy, storage inside the data arena, no two tensors on
// shared live bytes, every transfer and command with its storage, no hazard, and programs
// for every tile. Too slow for the unit tests in a debug build, so it runs here.
std::optional<std::string> card_mlp_fault(const tarn::BlockedMlpPlan& plan) {
    using tarn::mlp_test::phases_starting_with;
    const tarn::Schedule& schedule = plan.schedule;
    if (plan.weights.size() != 8 || plan.input.size() != plan.output.size()) {
        return "weights, input or output have the wrong count";
    }
    for (std::size_t i = 0; i < plan.input.size(); ++i) {
        const tarn::BlockPlacement& a = plan.input[i];
        const tarn::BlockPlacement& b = plan.output[i];
        if (a.row_start != b.row_start || a.rows != b.rows || a.column_start != b.column_start ||
            a.columns != b.columns || a.block_row != b.block_row ||
            a.block_column != b.block_column) {
            return fmt::format("output block {} is not laid out as the input block", i);
        }
    }
    if (phases_starting_with(schedule, "gelu_c16_to_a8").size() != 8 ||
        phases_starting_with(schedule, "copy_u64").size() != 1) {
        return "not eight fused transitions and one final copy";
    }
    for (const tarn::Allocation& a : schedule.allocations) {
        if (a.address >= 0xa0000 && a.end() > 0xe8000) {
            return fmt::format("tensor {} on tile {} ends past the arena", a.tensor.value, a.tile);
        }
    }
    const auto violations =
        tarn::mlp_test::schedule_violations(schedule, tarn::mlp_test::final_sources(schedule));
    if (!violations.empty()) {
        return violations.front();
    }
    if (const auto hazards = tarn::verify_schedule(schedule); !hazards.empty()) {
        return tarn::to_string(hazards.front());
    }
    if (!schedule.layouts.empty() || !schedule.peak_sram.empty() || schedule.tile_count != 1472) {
        return "layouts, peak SRAM or tile count are not a composed plan's";
    }
    const auto programs = schedule.lower_tile_programs(tarn::exchange::Topology::brisa());
    if (!programs) {
        return programs.error().to_string();
    }
    if (programs->size() != 1472) {
        return "not one program per tile";
    }
    return std::nullopt;
}

// Plans the eight-layer F32 MLP on the whole card and checks the plan (card_mlp_fault).
void BM_PlanAndCheckMlpOnTheCard(benchmark::State& state) {
    const tarn::BlockedMlpConfig config = card_mlp(0);
    if (config.row_block_dimension != tarn::choose_gemm_row_block(512, 64, 2048, 64, 1472)) {
        state.SkipWithError("the F32 row block tuning differs from the plain one");
        return;
    }
    for (auto _ : state) {
        auto plan = tarn::plan_blocked_mlp(config);
        if (!plan) {
            state.SkipWithError(plan.error().to_string().c_str());
            return;
        }
        if (const auto fault = card_mlp_fault(*plan)) {
            state.SkipWithError(fault->c_str());
            return;
        }
    }
    tarn_bench::record_peak_memory(state);
}
BENCHMARK(BM_PlanAndCheckMlpOnTheCard)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

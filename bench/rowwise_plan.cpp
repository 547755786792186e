// Row-wise planning at whole-card size: the encoder's layer norms standalone and appended
// after a whole-card GEMM (whose allocations every free-region search has to see), the
// residual add over one row shard per tile, and GELU over the GEMM's output blocks.
// Each appended run copies the parent outside the timed region. The peak_rss_mib counter is the
// process's peak resident set so far, a rough figure for the largest case run.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "peak_memory.hpp"
#include "tarn/gemm.hpp"
#include "tarn/rowwise.hpp"

namespace {

constexpr std::uint16_t TILES = 1472;
constexpr std::uint16_t COLUMNS = 1152;
constexpr std::uint32_t EPSILON_1E6 = 0x358637bd;  // 1e-6f

// The F16 2048-cube on the whole card: its 64-column output blocks feed the GELU.
const tarn::BlockedGemmPlan& gemm_parent() {
    static const tarn::BlockedGemmPlan plan = [] {
        const tarn::GemmDataType f16 = tarn::GemmDataType::F16{};
        const auto row_block = tarn::choose_gemm_row_block_for(2048, 32, 2048, 64, TILES, f16);
        return *tarn::plan_blocked_gemm(
            tarn::BlockedGemmConfig{.rows = 2048,
                                    .inner_dimension = 2048,
                                    .columns = 2048,
                                    .block_dimension = 64,
                                    .inner_block_dimension = 32,
                                    .row_block_dimension = row_block.value_or(0),
                                    .tile_count = TILES,
                                    .data_base = 0xa0000,
                                    .data_limit = 0xe8000,
                                    .data_type = f16,
                                    .retain_profile_metadata = false});
    }();
    return plan;
}

// A resident activation of `rows` x COLUMNS in shards of `row_block` rows, shard s on tile
// s mod TILES at `address`, added to `schedule` after its largest tensor.
std::vector<tarn::RowShardPlacement> add_activation(tarn::Schedule& schedule, std::uint16_t rows,
                                                    std::uint16_t row_block,
                                                    std::uint16_t first_tile,
                                                    std::uint32_t address) {
    std::size_t tensor = 0;
    for (const tarn::Allocation& allocation : schedule.allocations) {
        tensor = std::max(tensor, allocation.tensor.value + 1);
    }
    std::vector<tarn::RowShardPlacement> shards;
    for (std::uint16_t start = 0, s = 0; start < rows; start += row_block, ++s) {
        const auto count = std::min<std::uint16_t>(row_block, rows - start);
        const auto tile = static_cast<std::uint16_t>((first_tile + s) % TILES);
        shards.push_back({tile, start, count, COLUMNS, tarn::TensorId{tensor}, address});
        schedule.allocations.push_back({tarn::TensorId{tensor++}, tile, address,
                                        std::uint32_t{count} * COLUMNS * 2, 0, tarn::LIVE_FOREVER,
                                        tarn::AllocationKind::Home{}});
    }
    return shards;
}

// Argument: rows (729 or 1024), 12-row shards.
void BM_LayerNormStandalone(benchmark::State& state) {
    const tarn::AffineLayerNormConfig config{.rows = static_cast<std::uint16_t>(state.range(0)),
                                             .columns = COLUMNS,
                                             .row_block_dimension = 12,
                                             .tile_count = TILES,
                                             .data_base = 0xa0000,
                                             .data_limit = 0xe8000,
                                             .epsilon_bits = EPSILON_1E6};
    for (auto _ : state) {
        auto plan = tarn::plan_affine_layer_norm_f16(config);
        if (!plan) {
            state.SkipWithError(plan.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(plan);
    }
    tarn_bench::record_peak_memory(state);
}
BENCHMARK(BM_LayerNormStandalone)->Arg(729)->Arg(1024)->Unit(benchmark::kMicrosecond);

// Argument: rows (729 or 1024); the input sits in ordinary low memory after the GEMM.
void BM_LayerNormAfterGemm(benchmark::State& state) {
    tarn::Schedule parent = gemm_parent().schedule;
    const auto input =
        add_activation(parent, static_cast<std::uint16_t>(state.range(0)), 12, 0, 0x60000);
    const tarn::AppendAffineLayerNormConfig config{0xa0000, 0xe8000, EPSILON_1E6};
    tarn::Schedule schedule;
    for (auto _ : state) {
        state.PauseTiming();
        schedule = parent;  // the previous copy is released here too, untimed
        state.ResumeTiming();
        auto appended = tarn::append_affine_layer_norm_f16(schedule, input, config);
        if (!appended) {
            state.SkipWithError(appended.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(appended);
    }
    state.counters["parent_allocations"] = static_cast<double>(parent.allocations.size());
    tarn_bench::record_peak_memory(state);
}
BENCHMARK(BM_LayerNormAfterGemm)->Arg(729)->Arg(1024)->Unit(benchmark::kMillisecond);

// One 2-row shard per tile, each added to a source on the next tile.
void BM_ResidualAddAfterGemm(benchmark::State& state) {
    tarn::Schedule parent = gemm_parent().schedule;
    const auto destination = add_activation(parent, 2 * TILES, 2, 0, 0x60000);
    const auto source = add_activation(parent, 2 * TILES, 2, 1, 0x68000);
    tarn::Schedule schedule;
    for (auto _ : state) {
        state.PauseTiming();
        schedule = parent;  // the previous copy is released here too, untimed
        state.ResumeTiming();
        auto result = tarn::append_add_f16_row_shards_in_place(schedule, destination, source);
        if (!result) {
            state.SkipWithError(result.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    state.counters["shards"] = static_cast<double>(destination.size());
    tarn_bench::record_peak_memory(state);
}
BENCHMARK(BM_ResidualAddAfterGemm)->Unit(benchmark::kMillisecond);

// The first output block of every tile that holds one, converted after the GEMM.
void BM_GeluAfterGemm(benchmark::State& state) {
    const tarn::BlockedGemmPlan& gemm = gemm_parent();
    std::vector<tarn::BlockPlacement> blocks;
    std::vector<bool> taken(TILES, false);
    for (const tarn::BlockPlacement& block : gemm.output) {
        if (!taken[block.tile]) {
            taken[block.tile] = true;
            blocks.push_back(block);
        }
    }
    tarn::Schedule schedule;
    for (auto _ : state) {
        state.PauseTiming();
        schedule = gemm.schedule;
        state.ResumeTiming();
        auto result = tarn::append_c16_to_a16_blocks_gelu_f16(schedule, blocks, 0x88000, 0xe8000);
        if (!result) {
            state.SkipWithError(result.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    state.counters["blocks"] = static_cast<double>(blocks.size());
    state.counters["parent_allocations"] = static_cast<double>(gemm.schedule.allocations.size());
    tarn_bench::record_peak_memory(state);
}
BENCHMARK(BM_GeluAfterGemm)->Unit(benchmark::kMillisecond);

}  // namespace

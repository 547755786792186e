// Attention appended to a schedule from row-sharded Q, K and V on the whole card and
// gathered back to row shards: 1024 rows × 1152 columns, 16 heads of 72. Peak resident
// memory is the process's high-water mark (getrusage): run one benchmark per process
// (--benchmark_filter) to read it per benchmark.
#include "tarn/attention_compose.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "peak_memory.hpp"

namespace {

constexpr std::uint16_t ROWS = 1024;
constexpr std::uint16_t WIDTH = 1152;
constexpr std::uint16_t TILES = 1472;
// 86 shards of 12 or 11 rows: 16 heads × 86 query blocks fit the card.
constexpr std::uint16_t SHARDS = 86;

struct Activations {
    tarn::Schedule parent;
    std::vector<tarn::RowShardPlacement> query, key, value;
};

// Q, K and V as the balanced split of the rows, shard i of each on tile i, one after
// another from 0xa0000.
Activations activations() {
    Activations a;
    a.parent.tile_count = TILES;
    std::size_t tensor = 1;
    std::vector<tarn::RowShardPlacement>* kinds[] = {&a.query, &a.key, &a.value};
    for (std::uint16_t i = 0; i < SHARDS; ++i) {
        const std::uint16_t rows = i < ROWS % SHARDS ? ROWS / SHARDS + 1 : ROWS / SHARDS;
        const std::uint16_t row_start =
            static_cast<std::uint16_t>(i * (ROWS / SHARDS) + std::min<int>(i, ROWS % SHARDS));
        std::uint32_t address = 0xa0000;
        for (auto* kind : kinds) {
            const std::uint32_t bytes = std::uint32_t{rows} * WIDTH * 2;
            a.parent.allocations.push_back(tarn::Allocation{tarn::TensorId{tensor}, i, address,
                                                            bytes, 0, tarn::LIVE_FOREVER,
                                                            tarn::AllocationKind::Home{}});
            kind->push_back({i, row_start, rows, WIDTH, tarn::TensorId{tensor}, address});
            ++tensor;
            address += bytes;
        }
    }
    return a;
}

const tarn::FlashAttentionConfig CONFIG{.batch_size = 1,
                                        .query_sequence_length = 0,
                                        .sequence_length = ROWS,
                                        .hidden_size = WIDTH,
                                        .attention_heads = 16,
                                        .query_block_rows = 0,
                                        .key_block_rows = 0,
                                        .tile_count = TILES,
                                        .data_base = 0xa0000,
                                        .data_limit = 0xe8000};

void BM_AttentionFromRowShardsAndBack(benchmark::State& state) {
    const Activations input = activations();
    std::size_t phases = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Activations a = input;
        state.ResumeTiming();
        auto plan =
            tarn::append_flash_attention_from_a16_qkv(a.parent, a.query, a.key, a.value, CONFIG);
        if (!plan) {
            state.SkipWithError(plan.error().to_string().c_str());
            return;
        }
        auto shards =
            tarn::append_flash_attention_to_a16_row_shards(a.parent, *plan, 0xa0000, 0xe8000);
        if (!shards) {
            state.SkipWithError(shards.error().to_string().c_str());
            return;
        }
        phases = a.parent.phases.size();
        benchmark::DoNotOptimize(shards);
    }
    state.counters["phases"] = static_cast<double>(phases);
    tarn_bench::record_peak_memory(state);
}
BENCHMARK(BM_AttentionFromRowShardsAndBack)->Unit(benchmark::kMillisecond);

// The yardstick of the benchmark above: plan_flash_attention of the same attention with the
// same blocking (query blocks of the row shards' 12 rows, the key blocks the composed plan
// chose), so both plan the same tasks.
void BM_PlanFlashAttentionWithTheSameBlocking(benchmark::State& state) {
    Activations a = activations();
    auto composed =
        tarn::append_flash_attention_from_a16_qkv(a.parent, a.query, a.key, a.value, CONFIG);
    if (!composed) {
        state.SkipWithError(composed.error().to_string().c_str());
        return;
    }
    tarn::FlashAttentionConfig config = CONFIG;
    config.query_block_rows = composed->query_block_rows;
    config.key_block_rows = composed->key_block_rows;
    std::size_t tasks = 0;
    for (auto _ : state) {
        auto plan = tarn::plan_flash_attention(config);
        if (!plan) {
            state.SkipWithError(plan.error().to_string().c_str());
            return;
        }
        if (plan->tasks.size() != composed->tasks.size() ||
            plan->key_values.size() != composed->key_values.size()) {
            state.SkipWithError("the blocking differs from the composed plan's");
            return;
        }
        tasks = plan->tasks.size();
        benchmark::DoNotOptimize(plan);
    }
    state.counters["tasks"] = static_cast<double>(tasks);
    tarn_bench::record_peak_memory(state);
}
BENCHMARK(BM_PlanFlashAttentionWithTheSameBlocking)->Unit(benchmark::kMillisecond);

}  // namespace

// The occupied-interval snapshot over the whole card: 1472 tiles, with one worker against
// the default pool. The fold only runs data-parallel from 16384 allocations up, so the
// 20 000 case shows the crossover and the larger ones the scaling.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>

#include <map>
#include <optional>
#include <random>
#include <vector>

#include "tarn/memory.hpp"

namespace {

constexpr std::uint16_t TILES = 1472;

// Returns `count` allocations spread over all tiles in the data arenas, with lifetimes
// over 64 phases; about half are live in the measured window of phases.
const std::vector<tarn::Allocation>& allocations(std::size_t count) {
    static std::map<std::size_t, std::vector<tarn::Allocation>> cache;
    auto [entry, inserted] = cache.try_emplace(count);
    if (inserted) {
        std::mt19937_64 random(count);
        entry->second.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t from = random() % 64;
            const std::size_t until = random() % 16 == 0 ? tarn::LIVE_FOREVER : from + 1 + random() % 8;
            entry->second.push_back(tarn::Allocation{
                tarn::TensorId{i}, static_cast<std::uint16_t>(random() % TILES),
                static_cast<std::uint32_t>(0x58000 + (random() % 0x8c00) * 16),
                static_cast<std::uint32_t>(64 * (1 + random() % 32)), from, until, tarn::AllocationKind::Home{}});
        }
    }
    return entry->second;
}

void BM_OccupiedSnapshot(benchmark::State& state) {
    const auto& input = allocations(static_cast<std::size_t>(state.range(0)));
    const auto workers = static_cast<std::size_t>(state.range(1));
    std::optional<tbb::global_control> limit;
    if (workers != 0) {
        limit.emplace(tbb::global_control::max_allowed_parallelism, workers);
    }
    for (auto _ : state) {
        auto snapshot = tarn::occupied_intervals_by_tile(input, TILES, 28, 36, 0x58000, 0xe8000);
        benchmark::DoNotOptimize(snapshot.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetLabel(workers == 0 ? "pool" : "1 worker");
}

// Second argument: 1 = one worker, 0 = the default pool (every core).
BENCHMARK(BM_OccupiedSnapshot)
    ->ArgsProduct({{20000, 200000, 2000000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// Carving 10 000 blocks out of one tile's occupied list, as an appending planner does for
// all blocks of a step on a busy tile. The list grows by one interval per placement.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tarn/memory.hpp"

namespace {

constexpr int PLACEMENTS = 10000;

// A busy starting list: every other 256-byte slot of the high data arena is taken.
tarn::OccupiedList starting_list() {
    tarn::OccupiedList list;
    for (std::uint32_t start = 0x88000; start < 0xa8000; start += 0x200) {
        list.push_back({start, start + 0x100});
    }
    return list;
}

void BM_AllocateFromOccupiedArenas(benchmark::State& state) {
    const auto placement = state.range(0) == 0 ? tarn::MemoryPlacement::Low : tarn::MemoryPlacement::High;
    const std::vector<tarn::MemoryArena> arenas{{0x88000, 0xe8000}, {0x58000, 0x80000}};
    const tarn::OccupiedList start = starting_list();
    std::vector<std::uint32_t> sizes;
    std::mt19937 random(1);
    for (int i = 0; i < PLACEMENTS; ++i) {
        sizes.push_back(static_cast<std::uint32_t>(16 + 8 * (random() % 5)));
    }
    for (auto _ : state) {
        tarn::OccupiedList list = start;
        for (std::uint32_t size : sizes) {
            auto address = tarn::allocate_from_occupied_arenas(list, size, arenas, 8, placement);
            if (!address) {
                state.SkipWithError("arena exhausted");
                return;
            }
            benchmark::DoNotOptimize(*address);
        }
    }
    state.SetItemsProcessed(state.iterations() * PLACEMENTS);
    state.SetLabel(placement == tarn::MemoryPlacement::Low ? "Low" : "High");
}

BENCHMARK(BM_AllocateFromOccupiedArenas)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

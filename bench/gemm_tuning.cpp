// Row-block tuning for square GEMMs on the whole card.
#include <benchmark/benchmark.h>

#include "tarn/gemm.hpp"

namespace {

void BM_ChooseGemmRowBlock(benchmark::State& state) {
    const auto size = static_cast<std::uint16_t>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(tarn::choose_gemm_row_block(size, 32, size, 64, 1472));
    }
}
BENCHMARK(BM_ChooseGemmRowBlock)->RangeMultiplier(2)->Range(64, 4096);

}  // namespace

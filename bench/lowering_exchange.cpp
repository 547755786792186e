// Costs of lowering: whole-card exchange phases, a dense all-to-all, and the default
// encoder down to tile programs. Time should grow about linearly with the tiles involved.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "compiler/lowering/exchange_phase.hpp"
#include "tarn/compile.hpp"
#include "tarn/encoder.hpp"
#include "tarn/exchange.hpp"
#include "tarn/lowering.hpp"

namespace {

using tarn::Allocation;
using tarn::AllocationKind;
using tarn::Schedule;
using tarn::TensorId;
using tarn::Transfer;
using tarn::exchange::Topology;

// A schedule of one exchange phase over the whole card: every source holds a Home copy
// and every destination a staging copy of the phase.
Schedule exchange_schedule(const std::vector<Transfer>& transfers) {
    Schedule schedule;
    schedule.tile_count = 1472;
    for (const Transfer& t : transfers) {
        auto slot = static_cast<std::uint32_t>(t.tensor.value % 16) * 0x400;
        schedule.allocations.push_back(Allocation{t.tensor, t.source_tile, 0x60000 + slot, t.bytes,
                                                  0, tarn::LIVE_FOREVER, AllocationKind::Home{}});
        schedule.allocations.push_back(Allocation{t.tensor, t.destination_tile, 0x50000 + slot,
                                                  t.bytes, 0, 1,
                                                  AllocationKind::ExchangeStaging{0}});
    }
    schedule.phases.push_back(tarn::Phase::Exchange{transfers});
    return schedule;
}

Transfer transfer(std::size_t source, std::size_t destination, std::size_t tensor,
                  std::uint32_t bytes) {
    return Transfer{static_cast<std::uint16_t>(source), static_cast<std::uint16_t>(destination),
                    TensorId{tensor}, bytes};
}

// Each of N tiles receives an A block from the next tile and a B block from the tile half
// way round, as one wave of a blocked GEMM does: 2N groups, every tile in four of them.
std::vector<Transfer> gemm_wave(std::size_t n) {
    std::vector<Transfer> transfers;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t a_owner = (k + 1) % n;
        std::size_t b_owner = (k + n / 2 + 1) % n;
        transfers.push_back(transfer(a_owner, k, 2 * a_owner, 1024));
        transfers.push_back(transfer(b_owner, k, 2 * b_owner + 1, 1024));
    }
    return transfers;
}

std::vector<Transfer> matching() {
    std::vector<Transfer> transfers;
    for (std::size_t k = 0; k < 736; ++k) {
        transfers.push_back(transfer(2 * k, 2 * k + 1, k, 4));
    }
    return transfers;
}

std::vector<Transfer> all_to_all(std::size_t tiles) {
    std::vector<Transfer> transfers;
    for (std::size_t k = 0; k < tiles; ++k) {
        for (std::size_t d = 0; d < tiles; ++d) {
            if (d != k) {
                transfers.push_back(transfer(k, d, k, 256));
            }
        }
    }
    return transfers;
}

void lower(benchmark::State& state, const Schedule& schedule, std::size_t transfers) {
    const Topology& brisa = Topology::brisa();
    for (auto _ : state) {
        auto lowered = schedule.lower_exchanges(brisa);
        if (!lowered) {
            state.SkipWithError("lowering failed");
            return;
        }
        benchmark::DoNotOptimize(lowered);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(transfers));
}

void BM_LowerMatching(benchmark::State& state) {
    auto transfers = matching();
    lower(state, exchange_schedule(transfers), transfers.size());
}
BENCHMARK(BM_LowerMatching)->Unit(benchmark::kMillisecond);

void BM_LowerGemmWave(benchmark::State& state) {
    auto transfers = gemm_wave(static_cast<std::size_t>(state.range(0)));
    lower(state, exchange_schedule(transfers), transfers.size());
}
BENCHMARK(BM_LowerGemmWave)->Arg(368)->Arg(736)->Arg(1472)->Unit(benchmark::kMillisecond);

// The grouping and colouring alone, whose rescanning form would grow quadratically.
void BM_ColourGemmWave(benchmark::State& state) {
    auto transfers = gemm_wave(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto groups = tarn::lowering::group_transfers(transfers, 1472);
        auto classes = tarn::lowering::colour_groups(*groups);
        benchmark::DoNotOptimize(classes);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(transfers.size()));
}
BENCHMARK(BM_ColourGemmWave)->Arg(368)->Arg(736)->Arg(1472)->Unit(benchmark::kMicrosecond);

void BM_LowerAllToAll64(benchmark::State& state) {
    auto transfers = all_to_all(64);
    lower(state, exchange_schedule(transfers), transfers.size());
}
BENCHMARK(BM_LowerAllToAll64)->Unit(benchmark::kMillisecond);

void BM_LowerDefaultEncoderToTilePrograms(benchmark::State& state) {
    auto graph = tarn::encoder_graph(tarn::EncoderConfig{});
    auto schedule = graph ? tarn::compile(*graph, tarn::CompilerOptions{})
                          : tarn::Result<Schedule>(std::unexpected(graph.error()));
    if (!schedule) {
        state.SkipWithError("compile failed");
        return;
    }
    const Topology& brisa = Topology::brisa();
    for (auto _ : state) {
        auto programs = schedule->lower_tile_programs(brisa);
        if (!programs) {
            state.SkipWithError("lowering failed");
            return;
        }
        benchmark::DoNotOptimize(programs);
    }
}
BENCHMARK(BM_LowerDefaultEncoderToTilePrograms)->Unit(benchmark::kMillisecond);

}  // namespace

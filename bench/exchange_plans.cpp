// Costs of the exchange encoder's hot paths: lowering a whole card's exchange phase calls
// point_to_point or multicast once per group and the builder once per row.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "tarn/exchange.hpp"

namespace {

using tarn::exchange::PlanProgramBuilder;
using tarn::exchange::Row;
using tarn::exchange::Topology;

// A perfect matching of the card: 736 point plans, each finalized and patched.
void BM_PointToPointMatching(benchmark::State& state) {
    const Topology& brisa = Topology::brisa();
    const auto count = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        for (std::uint16_t tile = 0; tile + 1 < 1472; tile = static_cast<std::uint16_t>(tile + 2)) {
            auto plan = brisa.point_to_point(tile, static_cast<std::uint16_t>(tile + 1), count);
            auto receiver =
                tarn::exchange::finalize_point_receiver(plan->receiver, *brisa.physical(tile));
            benchmark::DoNotOptimize(tarn::exchange::patch_sender_address(plan->sender, 0x62000));
            benchmark::DoNotOptimize(tarn::exchange::patch_receiver_address(*receiver, 0x52000));
        }
    }
    state.SetItemsProcessed(state.iterations() * 736);
}
BENCHMARK(BM_PointToPointMatching)->Arg(16)->Arg(4148);

// One sender to N receivers spread over the card.
void BM_Multicast(benchmark::State& state) {
    const Topology& brisa = Topology::brisa();
    const auto receivers_count = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint16_t> receivers(receivers_count);
    std::iota(receivers.begin(), receivers.end(), std::uint16_t{1});
    for (auto _ : state) {
        benchmark::DoNotOptimize(brisa.multicast(0, receivers, 256, 0));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Multicast)->Arg(1)->Arg(64)->Arg(1471);

// One tile's stream over many slots: each row delayed past the previous one, then finished.
void BM_BuilderStream(benchmark::State& state) {
    const Topology& brisa = Topology::brisa();
    const auto plan = brisa.multicast(0, std::vector<std::uint16_t>{1}, 64, 0);
    const auto slots = static_cast<std::uint32_t>(state.range(0));
    std::vector<Row> rows;
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        Row row = plan->sender;
        (void)tarn::exchange::offset_plan(row, 1 + slot * 200);
        rows.push_back(row);
    }
    for (auto _ : state) {
        PlanProgramBuilder builder;
        for (const Row& row : rows) {
            benchmark::DoNotOptimize(builder.append_scheduled_row(row));
        }
        benchmark::DoNotOptimize(std::move(builder).finish(slots * 200 + 100));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuilderStream)->Arg(8)->Arg(256);

}  // namespace

// The strict exchange mode over every epoch of the whole-card 2048-cube GEMM: each tile's
// stream decoded word by word and run on the fabric's timing model, with the bytes moved
// between SRAM images. words_per_second counts words delivered (one per destination), the
// figure the fabric's work grows with; planning and lowering happen once, untimed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bench_workloads.hpp"
#include "emulator/fabric/strict_exchange.hpp"
#include "peak_memory.hpp"
#include "tarn/gemm.hpp"
#include "tarn/lowering.hpp"
#include "tarn/memory.hpp"

namespace {

using tarn::LoweredExchangePhase;
using tarn::exchange::Topology;

struct FreeBytes {
    void operator()(std::uint8_t* bytes) const { std::free(bytes); }
};

// SRAM images made on first use. calloc leaves untouched pages unmapped, so a tile costs
// only the pages its exchanges write.
class Images {
  public:
    Images() : images_(Topology::brisa().tile_count()) {}

    tarn::emulator::TileSram sram() {
        return [this](std::uint16_t tile) {
            auto& image = images_[tile];
            if (!image) {
                image.reset(static_cast<std::uint8_t*>(std::calloc(tarn::TARN21_DATA_LIMIT, 1)));
            }
            return std::span<std::uint8_t>(image.get(), image ? tarn::TARN21_DATA_LIMIT : 0);
        };
    }

  private:
    std::vector<std::unique_ptr<std::uint8_t, FreeBytes>> images_;
};

// Lowers each cube's exchanges once per process.
const std::vector<LoweredExchangePhase>* lowered(tarn::GemmDataType data_type, int which) {
    static std::optional<std::vector<LoweredExchangePhase>> phases[2];
    std::optional<std::vector<LoweredExchangePhase>>& slot = phases[which];
    if (!slot) {
        auto plan = tarn::plan_blocked_gemm(tarn_bench::cube(2048, data_type, false));
        if (!plan) {
            return nullptr;
        }
        auto exchanges = plan->schedule.lower_exchanges(Topology::brisa());
        if (!exchanges) {
            return nullptr;
        }
        slot = std::move(*exchanges);
    }
    return &*slot;
}

void run_strict(benchmark::State& state, tarn::GemmDataType data_type, int which) {
    const std::vector<LoweredExchangePhase>* phases = lowered(data_type, which);
    if (phases == nullptr) {
        state.SkipWithError("planning or lowering failed");
        return;
    }
    std::uint64_t words = 0;
    std::uint64_t epochs = 0;
    for (const LoweredExchangePhase& phase : *phases) {
        for (const tarn::LoweredExchangeEpoch& epoch : phase.epochs) {
            ++epochs;
            for (const tarn::LoweredExchangeGroup& group : epoch.groups) {
                words += std::uint64_t{group.bytes / 4} * group.destination_tiles.size();
            }
        }
    }
    Images images;
    const tarn::emulator::TileSram sram = images.sram();
    for (auto _ : state) {
        for (const LoweredExchangePhase& phase : *phases) {
            for (std::size_t e = 0; e < phase.epochs.size(); ++e) {
                auto ran = tarn::emulator::run_epoch_on_fabric(phase.epochs[e], phase.phase, e,
                                                               Topology::brisa(), sram);
                if (!ran) {
                    state.SkipWithError(ran.error().to_string().c_str());
                    return;
                }
            }
        }
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["epochs"] = static_cast<double>(epochs);
    state.counters["words_per_second"] =
        benchmark::Counter(static_cast<double>(words) * iterations, benchmark::Counter::kIsRate);
    tarn_bench::record_peak_memory(state);
}

void BM_StrictExchangeF32(benchmark::State& state) {
    run_strict(state, tarn::GemmDataType::F32{}, 0);
}

void BM_StrictExchangeF16(benchmark::State& state) {
    run_strict(state, tarn::GemmDataType::F16{}, 1);
}

BENCHMARK(BM_StrictExchangeF32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StrictExchangeF16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

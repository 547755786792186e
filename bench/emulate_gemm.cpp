// The whole-card 2048-cube F16 GEMM emulated end to end: every exchange phase moved and
// every kernel run over 1472 tile images, kernels in parallel over tiles. The figure that
// matters is multiply-adds per second per core.
//
// The strict run also checks the fabric model against plain transfers on the whole card,
// which no test can afford: before it is timed, the same product runs in transfer mode on
// a card of its own, and the strict card must end with the same memory in every tile and
// the same result matrix, bit for bit.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <oneapi/tbb/info.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench_workloads.hpp"
#include "tarn/emulate.hpp"
#include "tarn/exchange/topology.hpp"

namespace {

constexpr std::uint16_t D = 2048;

std::vector<float> operand(std::size_t count, std::uint32_t seed) {
    std::vector<float> values(count);
    std::uint32_t state = seed;
    for (float& value : values) {
        state = state * 1664525u + 1013904223u;
        value = static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    return values;
}

bool load_operands(tarn::EmulatedCard& card, const tarn::BlockedGemmPlan& plan,
                   const tarn::GemmOperandFormats& formats) {
    return tarn::load_blocks(card, operand(std::size_t{D} * D, 1), D, D, plan.left, formats.left) &&
           tarn::load_blocks(card, operand(std::size_t{D} * D, 2), D, D, plan.right, formats.right);
}

// A 64-bit digest of one tile image, eight bytes at a time. The whole card's images hold
// 1.4 GB; keeping one digest per tile instead of a second card keeps the comparison in the
// memory of one card.
std::uint64_t image_digest(std::span<const std::uint8_t> image) {
    std::uint64_t digest = 0xcbf29ce484222325u;
    std::size_t i = 0;
    for (; i + 8 <= image.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, image.data() + i, sizeof word);
        digest = (digest ^ word) * 0x100000001b3u;
        digest ^= digest >> 29;
    }
    for (; i < image.size(); ++i) {
        digest = (digest ^ image[i]) * 0x100000001b3u;
    }
    return digest;
}

// What a run left on the card: a digest of every tile's memory (an untouched tile reads as
// zeros) and the result matrix read back.
struct CardResult {
    std::vector<std::uint64_t> tile_digests;
    std::vector<float> output;
};

std::optional<CardResult> card_result(const tarn::EmulatedCard& card,
                                      const tarn::BlockedGemmPlan& plan,
                                      const tarn::GemmOperandFormats& formats) {
    const std::vector<std::uint8_t> zeros(tarn::EMULATED_TILE_SRAM_BYTES);
    const std::uint64_t untouched = image_digest(zeros);
    CardResult result;
    result.tile_digests.reserve(card.tile_count());
    for (std::uint16_t tile = 0; tile < card.tile_count(); ++tile) {
        const std::span<const std::uint8_t> image = card.existing_sram(tile);
        result.tile_digests.push_back(image.empty() ? untouched : image_digest(image));
    }
    auto output = tarn::read_blocks(card, D, D, plan.output, formats.output);
    if (!output) {
        return std::nullopt;
    }
    result.output = std::move(*output);
    return result;
}

// Returns how `strict` differs from `transfer`, or an empty text when it does not.
std::string difference(const CardResult& strict, const CardResult& transfer) {
    std::size_t tiles = 0;
    std::size_t first_tile = 0;
    for (std::size_t tile = 0; tile < strict.tile_digests.size(); ++tile) {
        if (strict.tile_digests[tile] != transfer.tile_digests[tile]) {
            first_tile = tiles == 0 ? tile : first_tile;
            ++tiles;
        }
    }
    std::size_t elements = 0;
    std::size_t first_element = 0;
    for (std::size_t i = 0; i < strict.output.size(); ++i) {
        if (std::bit_cast<std::uint32_t>(strict.output[i]) !=
            std::bit_cast<std::uint32_t>(transfer.output[i])) {
            first_element = elements == 0 ? i : first_element;
            ++elements;
        }
    }
    if (tiles == 0 && elements == 0) {
        return {};
    }
    return fmt::format(
        "strict exchange left a different card than transfer mode: memory of {} tiles differs "
        "(first tile {}), {} result elements differ (first at row {}, column {})",
        tiles, first_tile, elements, first_element / D, first_element % D);
}

// Argument: 0 for transfer mode, 1 for strict exchange (checked against transfer mode).
void BM_EmulateCube2048F16(benchmark::State& state) {
    const tarn::BlockedGemmConfig config = tarn_bench::cube(D, tarn::GemmDataType::F16{}, false);
    const auto plan = tarn::plan_blocked_gemm(config);
    if (!plan) {
        state.SkipWithError(plan.error().to_string().c_str());
        return;
    }
    const tarn::exchange::Topology& topology = tarn::exchange::Topology::brisa();
    const auto lowered = plan->schedule.lower(topology);
    if (!lowered) {
        state.SkipWithError(lowered.error().to_string().c_str());
        return;
    }
    const tarn::GemmOperandFormats formats = tarn::gemm_operand_formats(config.data_type);
    const bool strict = state.range(0) != 0;
    std::optional<CardResult> transfer;
    if (strict) {
        tarn::EmulatedCard reference(config.tile_count);
        if (!load_operands(reference, *plan, formats)) {
            state.SkipWithError("loading the operands failed");
            return;
        }
        if (auto ran = tarn::run_lowered_schedule(reference, plan->schedule, *lowered, topology,
                                                  tarn::ExchangeMode::Transfer);
            !ran) {
            state.SkipWithError(ran.error().to_string().c_str());
            return;
        }
        transfer = card_result(reference, *plan, formats);
        if (!transfer) {
            state.SkipWithError("reading the transfer run's result failed");
            return;
        }
    }
    tarn::EmulatedCard card(config.tile_count);
    if (!load_operands(card, *plan, formats)) {
        state.SkipWithError("loading the operands failed");
        return;
    }
    const auto mode = strict ? tarn::ExchangeMode::Strict : tarn::ExchangeMode::Transfer;
    for (auto _ : state) {
        auto ran = tarn::run_lowered_schedule(card, plan->schedule, *lowered, topology, mode);
        if (!ran) {
            state.SkipWithError(ran.error().to_string().c_str());
            return;
        }
    }
    if (transfer) {
        const auto result = card_result(card, *plan, formats);
        if (!result) {
            state.SkipWithError("reading the strict run's result failed");
            return;
        }
        if (const std::string differs = difference(*result, *transfer); !differs.empty()) {
            state.SkipWithError(differs.c_str());
            return;
        }
        state.SetLabel("card memory and result equal transfer mode's");
    }
    const double multiply_adds = double{D} * D * D;
    const auto cores = static_cast<double>(tbb::info::default_concurrency());
    state.counters["cores"] = cores;
    state.counters["multiply_adds_per_second_per_core"] =
        benchmark::Counter(multiply_adds / cores, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EmulateCube2048F16)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("strict")
    ->UseRealTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

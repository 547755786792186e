// The blocked MLP planner on arbitrary configurations, and its activation transition on
// arbitrary block lists.
//
// Block sizes are mostly whole 16-column steps and row blocks mostly ones the GEMM planner
// would pick, so that plans get past validation often; anything else comes up too. The
// planner returns an error or a plan that is the same when planned again, holds one weight
// list per layer and an output block per input block, verifies clean and lowers. The
// transition fails leaving both lists as they were, or appends exactly two phases.
#include "tarn/mlp.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

#include "fuzz_input.hpp"
#include "schedule_checks.hpp"

namespace {

using tarn::fuzz::FuzzInput;

// Draws a block dimension that is 64 half the time (four of the eight cases) and otherwise 32,
// 128, a multiple of 16 from 16 to 128, or an arbitrary value that is mostly 0 to 160 and, one
// time in eight, any 16-bit number.
std::uint16_t block(FuzzInput& in) {
    switch (in.in_range<std::uint8_t>(0, 7)) {
        case 0:
            return in.one_in(8) ? in.next<std::uint16_t>() : in.in_range<std::uint16_t>(0, 160);
        case 1:
            return 32;
        case 2:
            return 128;
        case 3:
            return static_cast<std::uint16_t>(16 * in.in_range<std::uint16_t>(1, 8));
        default:
            return 64;
    }
}

tarn::GemmDataType data_type(FuzzInput& in) {
    switch (in.in_range<std::uint8_t>(0, 2)) {
        case 0:
            return tarn::GemmDataType::F16{};
        case 1:
            // The signed byte is the raw next byte reinterpreted, so 0xff becomes -1.
            return tarn::GemmDataType::F16F8Weights{
                static_cast<std::int8_t>(in.next<std::uint8_t>())};
        default:
            return tarn::GemmDataType::F32{};
    }
}

tarn::BlockedMlpConfig decode(FuzzInput& in) {
    tarn::BlockedMlpConfig config;
    config.data_type = data_type(in);
    // Zero layers is in range, so the planner's refusal of an empty network gets exercised.
    config.layers = in.one_in(32) ? in.next<std::uint16_t>() : in.in_range<std::uint16_t>(0, 5);
    config.block_dimension = block(in);
    // Fusing layers needs the inner block to equal the column block.
    config.inner_block_dimension = in.one_in(4) ? block(in) : config.block_dimension;
    // Width is mostly a whole multiple of the column block, for example 64, 128, 192 or 256 for a
    // block of 64. The product is cast back to 16 bits.
    config.width =
        in.one_in(16)
            ? in.next<std::uint16_t>()
            : static_cast<std::uint16_t>(config.block_dimension * in.in_range<std::uint16_t>(1, 4));
    config.batch = in.one_in(16) ? in.next<std::uint16_t>() : in.in_range<std::uint16_t>(0, 400);
    config.tile_count =
        in.one_in(32) ? std::uint16_t{1472} : in.in_range<std::uint16_t>(0, in.boolean() ? 8 : 64);
    // Seven times in eight, when the candidate list is not empty, the row block is one the GEMM
    // planner offers for this batch, these dimensions, this tile count and this type, so the plan
    // can pass validation. Otherwise it is anything up to 400.
    const std::vector<std::uint16_t> candidates = tarn::gemm_row_block_candidates_for(
        config.batch, config.inner_block_dimension, config.width, config.block_dimension,
        config.tile_count, config.data_type);
    if (!candidates.empty() && !in.one_in(8)) {
        config.row_block_dimension = candidates[in.in_range<std::size_t>(0, candidates.size() - 1)];
    } else {
        config.row_block_dimension = in.in_range<std::uint16_t>(0, 400);
    }
    // One time in four the window is any pair, with the base possibly above the limit. Otherwise
    // it is a 32-byte-aligned base from 0x58000 up to a fixed 0xe8000 limit, or edges moved inward
    // in 16-byte steps from 0x88000 and 0xe8000.
    switch (in.in_range<std::uint8_t>(0, 3)) {
        case 0:
            config.data_base = in.next<std::uint32_t>();
            config.data_limit = in.next<std::uint32_t>();
            break;
        case 1:
            config.data_base = 32 * in.in_range<std::uint32_t>(0x58000 / 32, 0xe0000 / 32);
            config.data_limit = 0xe8000;
            break;
        default:
            config.data_base = 0x88000 + 16 * in.in_range<std::uint32_t>(0, 0x1000);
            config.data_limit = 0xe8000 - 16 * in.in_range<std::uint32_t>(0, 0x400);
            break;
    }
    return config;
}

// The number of GEMM commands a plan holds, bounded so that one input plans quickly.
std::uint64_t commands(const tarn::BlockedMlpConfig& config) {
    // Rounds up, for example 100 rows in blocks of 32 give 4. A zero size counts as one block, so
    // zero dimensions still reach the planner.
    auto blocks = [](std::uint16_t extent, std::uint16_t size) -> std::uint64_t {
        return size == 0 ? 1 : (std::uint64_t{extent} + size - 1) / size;
    };
    // Zero layers count as one. For example, batch 400 with row block 16 gives 25, width 256 with
    // blocks of 64 gives 4 by 4, and five layers give 2000, which is above 1024 and skipped.
    return blocks(config.batch, config.row_block_dimension) *
           blocks(config.width, config.inner_block_dimension) *
           blocks(config.width, config.block_dimension) * std::max<std::uint16_t>(config.layers, 1);
}

void plan(FuzzInput& in) {
    const tarn::BlockedMlpConfig config = decode(in);
    std::ostringstream context;
    context << config;
    tarn::fuzz::fuzz_context() = context.str();
    if (commands(config) > 1024) {
        return;
    }
    const auto plan = tarn::plan_blocked_mlp(config);
    // Compared before the error test, so a refusal must also repeat with an equal error.
    FUZZ_CHECK(tarn::plan_blocked_mlp(config) == plan);
    if (!plan) {
        return;
    }
    // A successful plan proves the configuration had a layer. Output and input block lists match
    // in length unless there is a single layer.
    FUZZ_CHECK(config.layers >= 1);
    FUZZ_CHECK(plan->weights.size() == config.layers);
    FUZZ_CHECK(plan->output.size() == plan->input.size() || config.layers == 1);
    FUZZ_CHECK(plan->schedule.tile_count == config.tile_count);
    tarn::fuzz::check_no_live_overlap(plan->schedule, true);
    tarn::fuzz::require_sound(plan->schedule);
}

// Lays out count blocks two per block row. Block i sits at block row i/2 and block column i%2,
// starting at 64 times each, so block 3 starts at (64, 64). Rows mostly run 0 to 64 and columns
// are mostly 64, giving ragged layouts.
std::vector<tarn::BlockPlacement> blocks(FuzzInput& in, std::size_t count) {
    std::vector<tarn::BlockPlacement> result(count);
    for (std::size_t i = 0; i < count; ++i) {
        tarn::BlockPlacement& b = result[i];
        b.tensor = tarn::TensorId{in.in_range<std::size_t>(0, 16)};
        b.tile = in.one_in(16) ? in.next<std::uint16_t>() : in.in_range<std::uint16_t>(0, 7);
        b.address = in.one_in(16) ? in.next<std::uint32_t>()
                                  : 0x88000 + 32 * in.in_range<std::uint32_t>(0, 0x2000);
        b.block_row = static_cast<std::uint16_t>(i / 2);
        b.block_column = static_cast<std::uint16_t>(i % 2);
        b.rows = in.one_in(16) ? in.next<std::uint16_t>() : in.in_range<std::uint16_t>(0, 64);
        b.columns = in.one_in(16) ? in.next<std::uint16_t>() : 64;
        b.row_start = static_cast<std::uint16_t>(b.block_row * 64);
        b.column_start = static_cast<std::uint16_t>(b.block_column * 64);
    }
    return result;
}

void transition(FuzzInput& in) {
    const std::size_t count = in.in_range<std::size_t>(0, 8);
    const std::vector<tarn::BlockPlacement> source = blocks(in, count);
    // The destination mostly has as many blocks as the source, which keeps equal lengths common.
    std::vector<tarn::BlockPlacement> destination =
        blocks(in, in.one_in(16) ? in.in_range<std::size_t>(0, 8) : count);
    // Over the shared prefix, each destination copies the source's geometry but keeps its own
    // tensor, tile and address.
    if (in.boolean()) {
        // Layouts that agree, placed elsewhere.
        for (std::size_t i = 0; i < std::min(source.size(), destination.size()); ++i) {
            const tarn::BlockPlacement placed = destination[i];
            destination[i] = source[i];
            destination[i].tensor = placed.tensor;
            destination[i].tile = placed.tile;
            destination[i].address = placed.address;
        }
    }
    // Up to two compute phases come first, so the appended phases are checked at an offset rather
    // than from index zero.
    std::vector<tarn::Phase> phases(in.in_range<std::size_t>(0, 2),
                                    tarn::Phase{tarn::Phase::Compute{}});
    std::vector<tarn::Allocation> allocations;
    const std::size_t layer =
        in.one_in(16) ? in.next<std::uint64_t>() : in.in_range<std::size_t>(0, 4);
    const tarn::GemmDataType type = data_type(in);
    // The copies let a failed call be compared with the untouched lists. They also let a second
    // call on fresh copies be checked to give the same result and the same appended lists.
    const auto phases_before = phases;
    const auto allocations_before = allocations;
    const auto result =
        tarn::append_activation_transition(phases, allocations, source, destination, layer, type);
    std::vector<tarn::Phase> phases_again = phases_before;
    std::vector<tarn::Allocation> allocations_again = allocations_before;
    FUZZ_CHECK(tarn::append_activation_transition(phases_again, allocations_again, source,
                                                  destination, layer, type) == result);
    FUZZ_CHECK(phases_again == phases && allocations_again == allocations);
    if (!result) {
        FUZZ_CHECK(phases == phases_before && allocations == allocations_before);
        return;
    }
    // On success exactly two phases follow the old ones: an exchange, then a compute phase holding
    // one command per source block.
    FUZZ_CHECK(phases.size() == phases_before.size() + 2);
    FUZZ_CHECK(phases[phases_before.size()].exchange() != nullptr);
    const tarn::Phase::Compute* compute = phases.back().compute();
    FUZZ_CHECK(compute != nullptr && compute->commands.size() == source.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in({data, size});
    // The context is cleared first because transition never sets it, so a failure there cannot
    // report a previous input's configuration. One input in four goes to the transition.
    tarn::fuzz::fuzz_context().clear();
    if (in.one_in(4)) {
        transition(in);
    } else {
        plan(in);
    }
    return 0;
}

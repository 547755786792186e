// The composing GEMM operations on arbitrary parents: a GEMM re-planned against a parent's
// memory, an FP16 GEMM appended after A16 input blocks (every arena and policy form), and
// the C16 bias add on output blocks.
//
// Parents come from parent_schedule.hpp; input blocks are cut the way the GEMM cuts its
// left operand and placed in the parent, now and then with a block missing or on a tile
// the parent does not have. Every append returns an error and leaves the schedule as it
// was, or a schedule that verifies clean and lowers, the same when run again.
#include "tarn/gemm_compose.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

#include "fuzz_input.hpp"
#include "parent_schedule.hpp"
#include "schedule_checks.hpp"

namespace {

using tarn::fuzz::FuzzInput;
using tarn::fuzz::ParentSchedule;

std::uint16_t parent_tiles(FuzzInput& in) {
    if (in.one_in(32)) {
        return in.boolean() ? std::uint16_t{1472} : in.in_range<std::uint16_t>(0, 1);
    }
    return in.in_range<std::uint16_t>(2, in.boolean() ? 8 : 32);
}

tarn::GemmDataType data_type(FuzzInput& in) {
    if (in.one_in(16)) {
        return tarn::GemmDataType::F32{};
    }
    if (in.boolean()) {
        return tarn::GemmDataType::F16F8Weights{static_cast<std::int8_t>(in.next<std::uint8_t>())};
    }
    return tarn::GemmDataType::F16{};
}

// A configuration that mostly plans: whole blocks, a row block the tuning would offer.
tarn::BlockedGemmConfig decode_config(FuzzInput& in, std::uint16_t tiles) {
    tarn::BlockedGemmConfig config;
    config.data_type = data_type(in);
    config.block_dimension = in.one_in(16)
                                 ? in.in_range<std::uint16_t>(0, 160)
                                 : (in.one_in(4) ? std::uint16_t{128} : std::uint16_t{64});
    const std::uint32_t bytes =
        config.block_dimension * config.data_type.weight_element_bytes() * 16;
    const std::uint32_t steps = bytes == 0 ? 4 : std::max<std::uint32_t>(1, 16384 / bytes);
    config.inner_block_dimension =
        in.one_in(16) ? in.in_range<std::uint16_t>(0, 160)
                      : static_cast<std::uint16_t>(
                            16 * in.in_range<std::uint32_t>(1, std::min<std::uint32_t>(steps, 4)));
    config.rows =
        in.one_in(16) ? in.in_range<std::uint16_t>(0, 600) : in.in_range<std::uint16_t>(12, 160);
    config.columns =
        static_cast<std::uint16_t>(config.block_dimension * in.in_range<std::uint16_t>(1, 3));
    config.inner_dimension =
        static_cast<std::uint16_t>(config.inner_block_dimension * in.in_range<std::uint16_t>(1, 3));
    config.tile_count =
        in.one_in(16) ? static_cast<std::uint16_t>(tiles + in.in_range<std::uint16_t>(0, 2) - 1)
                      : tiles;
    const std::vector<std::uint16_t> candidates = tarn::gemm_row_block_candidates_for(
        config.rows, config.inner_block_dimension, config.columns, config.block_dimension,
        config.tile_count, config.data_type);
    config.row_block_dimension =
        !candidates.empty() && !in.one_in(8)
            ? candidates[in.in_range<std::size_t>(0, candidates.size() - 1)]
            : in.in_range<std::uint16_t>(0, 200);
    config.data_base = tarn::fuzz::bound(in, in.boolean() ? 0xa0000 : 0x88000);
    config.data_limit = tarn::fuzz::bound(in, 0xe8000);
    config.retain_profile_metadata = in.boolean();
    return config;
}

// Bounds the commands of one GEMM so that an input stays fast.
bool small_enough(const tarn::BlockedGemmConfig& c) {
    auto blocks = [](std::uint16_t extent, std::uint16_t block) -> std::uint64_t {
        return block == 0 ? 1 : (std::uint64_t{extent} + block - 1) / block;
    };
    return blocks(c.rows, c.row_block_dimension) *
               blocks(c.inner_dimension, c.inner_block_dimension) *
               blocks(c.columns, c.block_dimension) <=
           1024;
}

// Places `blocks` (their geometry) in the parent as fresh resident tensors on decoded tiles.
std::vector<tarn::BlockPlacement> place_blocks(FuzzInput& in, ParentSchedule& parent,
                                               std::vector<tarn::BlockPlacement> blocks,
                                               std::uint32_t element_bytes) {
    const std::uint16_t tiles = std::min<std::uint16_t>(parent.schedule.tile_count, 16);
    if (!blocks.empty() && in.one_in(16)) {
        blocks.erase(blocks.begin() +
                     static_cast<std::ptrdiff_t>(in.in_range<std::size_t>(0, blocks.size() - 1)));
    }
    for (tarn::BlockPlacement& block : blocks) {
        if (tiles == 0 || in.one_in(64)) {
            block.tile = parent.schedule.tile_count;
            parent.sound = false;
        } else {
            block.tile = in.in_range<std::uint16_t>(0, tiles - 1);
        }
        const tarn::Allocation& a = parent.place_input(
            in, block.tile, std::uint32_t{block.rows} * block.columns * element_bytes);
        block.tensor = a.tensor;
        block.address = a.address;
    }
    return blocks;
}

tarn::Result<std::vector<tarn::BlockPlacement>> append_bias(
    tarn::Schedule& schedule, const std::vector<tarn::BlockPlacement>& output, bool single,
    const std::vector<tarn::MemoryArena>& arenas, std::uint32_t base, std::uint32_t limit) {
    if (single) {
        return tarn::append_bias_f16_c16(schedule, output, base, limit);
    }
    return tarn::append_bias_f16_c16_in_arenas(schedule, output, arenas);
}

void a16_gemm(FuzzInput& in) {
    ParentSchedule parent = tarn::fuzz::decode_parent(in, parent_tiles(in));
    const tarn::BlockedGemmConfig config = decode_config(in, parent.schedule.tile_count);
    std::ostringstream context;
    context << config;
    tarn::fuzz::fuzz_context() = context.str();
    if (!small_enough(config)) {
        return;
    }
    std::vector<tarn::BlockPlacement> cut;
    if (auto standalone = tarn::plan_blocked_gemm(config)) {
        cut = standalone->left;
    }
    const std::vector<tarn::BlockPlacement> input = place_blocks(in, parent, cut, 2);
    const std::uint8_t form = in.in_range<std::uint8_t>(0, 2);
    const std::vector<tarn::MemoryArena> arenas = tarn::fuzz::arenas(in);
    const tarn::MemoryPolicy memory = tarn::fuzz::policy(in, parent.schedule.allocations.size());
    tarn::Result<tarn::AppendedBlockedGemm> appended = tarn::graph_error("not planned");
    const tarn::Schedule after = tarn::fuzz::check_append(parent, [&](tarn::Schedule& schedule) {
        switch (form) {
            case 0:
                appended = tarn::append_blocked_gemm_f16_with_a16_blocks(schedule, input, config);
                break;
            case 1:
                appended = tarn::append_blocked_gemm_f16_with_a16_blocks_in_arenas(schedule, input,
                                                                                   config, arenas);
                break;
            default:
                appended = tarn::append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
                    schedule, input, config, memory);
                break;
        }
        return appended;
    });
    if (!appended || !in.boolean()) {
        return;
    }
    // The bias add on the GEMM just appended, as the encoder composes them.
    ParentSchedule with_gemm = parent;
    with_gemm.schedule = after;
    const bool single = in.boolean();
    const std::vector<tarn::MemoryArena> bias_arenas = tarn::fuzz::arenas(in);
    const std::uint32_t base = tarn::fuzz::bound(in, 0x88000);
    const std::uint32_t limit = tarn::fuzz::bound(in, 0xe8000);
    tarn::fuzz::check_append(with_gemm, [&](tarn::Schedule& schedule) {
        return append_bias(schedule, appended->output, single, bias_arenas, base, limit);
    });
}

// The bias add on hand-made output blocks: a grid of 64-column blocks (sometimes other
// widths, a missing column or unaligned storage).
void bias_add(FuzzInput& in) {
    ParentSchedule parent = tarn::fuzz::decode_parent(in, parent_tiles(in));
    const std::uint16_t row_blocks = in.in_range<std::uint16_t>(1, 4);
    const std::uint16_t column_blocks = in.in_range<std::uint16_t>(in.one_in(16) ? 0 : 1, 4);
    const std::uint16_t width =
        in.one_in(16) ? in.in_range<std::uint16_t>(0, 128) : std::uint16_t{64};
    std::vector<tarn::BlockPlacement> grid;
    std::uint16_t row_start = 0;
    for (std::uint16_t r = 0; r < row_blocks; ++r) {
        const std::uint16_t rows = in.in_range<std::uint16_t>(in.one_in(16) ? 0 : 1, 64);
        for (std::uint16_t c = 0; c < column_blocks; ++c) {
            grid.push_back(
                tarn::BlockPlacement{.tensor = tarn::TensorId{},
                                     .tile = 0,
                                     .address = 0,
                                     .block_row = r,
                                     .block_column = c,
                                     .row_start = row_start,
                                     .rows = rows,
                                     .column_start = static_cast<std::uint16_t>(c * width),
                                     .columns = width});
        }
        row_start = static_cast<std::uint16_t>(row_start + rows);
    }
    const std::vector<tarn::BlockPlacement> output = place_blocks(in, parent, grid, 2);
    const bool single = in.boolean();
    const std::vector<tarn::MemoryArena> arenas = tarn::fuzz::arenas(in);
    const std::uint32_t base = tarn::fuzz::bound(in, 0x88000);
    const std::uint32_t limit = tarn::fuzz::bound(in, 0xe8000);
    tarn::fuzz::check_append(parent, [&](tarn::Schedule& schedule) {
        return append_bias(schedule, output, single, arenas, base, limit);
    });
}

// The re-planned GEMM alone: the same when planned again; a plan keeps its own numbering,
// so on its own it must verify clean and lower as a plan_blocked_gemm plan does.
void appended_plan(FuzzInput& in) {
    const ParentSchedule parent = tarn::fuzz::decode_parent(in, parent_tiles(in));
    const tarn::BlockedGemmConfig config = decode_config(in, parent.schedule.tile_count);
    std::ostringstream context;
    context << config;
    tarn::fuzz::fuzz_context() = context.str();
    if (!small_enough(config)) {
        return;
    }
    const tarn::MemoryPolicy memory = tarn::fuzz::policy(in, parent.schedule.allocations.size());
    const auto plan =
        tarn::plan_appended_blocked_gemm_with_memory_policy(parent.schedule, config, memory);
    FUZZ_CHECK(tarn::plan_appended_blocked_gemm_with_memory_policy(parent.schedule, config,
                                                                   memory) == plan);
    if (!plan) {
        return;
    }
    FUZZ_CHECK(plan->schedule.tile_count == config.tile_count);
    tarn::fuzz::require_sound(plan->schedule);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in({data, size});
    tarn::fuzz::fuzz_context().clear();
    switch (in.in_range<std::uint8_t>(0, 3)) {
        case 0:
        case 1:
            a16_gemm(in);
            break;
        case 2:
            bias_add(in);
            break;
        default:
            appended_plan(in);
            break;
    }
    return 0;
}

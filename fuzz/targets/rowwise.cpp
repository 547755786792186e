// The row-wise operations on arbitrary configurations and parents: the standalone and
// appended affine layer norm (every arena and policy form), the in-place residual add, the
// blocked GELU conversion, and the two lifetime edits.
//
// Every operation returns an error and leaves the schedule as it was, or a schedule that
// verifies clean and lowers; running it again on an equal parent gives the same. Parents
// are decoded by parent_schedule.hpp: sound unless the decoder broke the caller's contract.
#include "tarn/rowwise.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

#include "fuzz_input.hpp"
#include "parent_schedule.hpp"
#include "schedule_checks.hpp"

namespace {

using tarn::fuzz::arenas;
using tarn::fuzz::bound;
using tarn::fuzz::FuzzInput;
using tarn::fuzz::ParentSchedule;
using tarn::fuzz::policy;

constexpr std::uint32_t EPSILON_1E_5 = 0x3727c5ac;

// Mostly a few tiles, now and then none, the whole card or more.
std::uint16_t tile_count(FuzzInput& in) {
    if (in.one_in(32)) {
        constexpr std::uint16_t EDGES[] = {0, 1472, 1473, 4096};
        return EDGES[in.in_range<std::size_t>(0, 3)];
    }
    return in.in_range<std::uint16_t>(1, 12);
}

// Mostly whole 16-column panels, sometimes any even or odd width, rarely a huge one.
std::uint16_t columns(FuzzInput& in) {
    switch (in.in_range<std::uint8_t>(0, 7)) {
        case 0:
            return in.in_range<std::uint16_t>(0, 160);
        case 1:
            return in.one_in(4) ? in.next<std::uint16_t>()
                                : static_cast<std::uint16_t>(2 * in.in_range<std::uint16_t>(1, 80));
        default:
            return static_cast<std::uint16_t>(16 * in.in_range<std::uint16_t>(1, 10));
    }
}

std::uint32_t epsilon(FuzzInput& in) {
    return in.one_in(8) ? in.next<std::uint32_t>() : EPSILON_1E_5;
}

void standalone_layer_norm(FuzzInput& in) {
    tarn::AffineLayerNormConfig config;
    config.rows = in.one_in(32) ? in.next<std::uint16_t>() : in.in_range<std::uint16_t>(0, 96);
    config.columns = columns(in);
    config.row_block_dimension =
        in.one_in(32) ? in.next<std::uint16_t>() : in.in_range<std::uint16_t>(0, 24);
    config.tile_count = tile_count(in);
    config.data_base = bound(in, 0xa0000);
    config.data_limit = bound(in, 0xe8000);
    config.epsilon_bits = epsilon(in);
    std::ostringstream context;
    context << config;
    tarn::fuzz::fuzz_context() = context.str();
    // One shard per row block; keep the plan small enough for a fast input.
    if (config.row_block_dimension != 0 &&
        (config.rows + config.row_block_dimension - 1) / config.row_block_dimension > 256) {
        return;
    }
    const auto plan = tarn::plan_affine_layer_norm_f16(config);
    FUZZ_CHECK(tarn::plan_affine_layer_norm_f16(config) == plan);
    if (!plan) {
        return;
    }
    FUZZ_CHECK(plan->output.size() == plan->input.size());
    FUZZ_CHECK(plan->affine.size() == 2);
    FUZZ_CHECK(plan->schedule.tile_count == config.tile_count);
    tarn::fuzz::require_sound(plan->schedule);
}

// Ends some parent tensors first, as a composer does between appended plans.
void end_some(FuzzInput& in, ParentSchedule& parent, std::size_t parent_allocations) {
    std::vector<tarn::TensorId> ended;
    for (std::size_t i = 0; i < parent_allocations; ++i) {
        if (in.one_in(4)) {
            ended.push_back(parent.schedule.allocations[i].tensor);
        }
    }
    if (!tarn::end_tensor_lifetimes(parent.schedule, ended)) {
        ended.clear();
    }
}

void appended_layer_norm(FuzzInput& in) {
    ParentSchedule parent = tarn::fuzz::decode_parent(in, tile_count(in));
    const std::size_t parent_allocations = parent.schedule.allocations.size();
    const std::uint16_t rows = in.in_range<std::uint16_t>(1, in.one_in(16) ? 600 : 64);
    const auto split = tarn::fuzz::decode_row_split(in, rows, 8);
    const std::vector<tarn::RowShardPlacement> input =
        tarn::fuzz::place_row_shards(in, parent, split, columns(in));
    end_some(in, parent, parent_allocations);
    tarn::AppendAffineLayerNormConfig config;
    config.data_base = bound(in, 0xa0000);
    config.data_limit = bound(in, 0xe8000);
    config.epsilon_bits = epsilon(in);
    switch (in.in_range<std::uint8_t>(0, 2)) {
        case 0:
            tarn::fuzz::check_append(parent, [&](tarn::Schedule& schedule) {
                return tarn::append_affine_layer_norm_f16(schedule, input, config);
            });
            break;
        case 1: {
            const std::vector<tarn::MemoryArena> affine = arenas(in);
            tarn::fuzz::check_append(parent, [&](tarn::Schedule& schedule) {
                return tarn::append_affine_layer_norm_f16_in_arenas(schedule, input, config,
                                                                    affine);
            });
            break;
        }
        default: {
            const tarn::MemoryPolicy memory = policy(in, parent.schedule.allocations.size());
            tarn::fuzz::check_append(parent, [&](tarn::Schedule& schedule) {
                return tarn::append_affine_layer_norm_f16_with_memory_policy(schedule, input,
                                                                             config, memory);
            });
            break;
        }
    }
}

void residual_add(FuzzInput& in) {
    ParentSchedule parent = tarn::fuzz::decode_parent(in, tile_count(in));
    const std::uint16_t rows = in.in_range<std::uint16_t>(1, in.one_in(16) ? 600 : 96);
    const std::uint16_t width = columns(in);
    const auto split = tarn::fuzz::decode_row_split(in, rows, 8);
    const std::vector<tarn::RowShardPlacement> destination =
        tarn::fuzz::place_row_shards(in, parent, split, width);
    // The same split mostly, in another order or cut differently sometimes.
    auto source_split = in.one_in(4) ? tarn::fuzz::decode_row_split(in, rows, 8) : split;
    if (in.boolean()) {
        std::reverse(source_split.begin(), source_split.end());
    }
    const std::vector<tarn::RowShardPlacement> source =
        tarn::fuzz::place_row_shards(in, parent, source_split, in.one_in(16) ? columns(in) : width);
    tarn::fuzz::check_append(parent, [&](tarn::Schedule& schedule) {
        return tarn::append_add_f16_row_shards_in_place(schedule, destination, source);
    });
}

void blocked_gelu(FuzzInput& in) {
    ParentSchedule parent = tarn::fuzz::decode_parent(in, tile_count(in));
    const std::size_t phases = parent.schedule.phases.size();
    const std::uint16_t tiles = std::min<std::uint16_t>(parent.schedule.tile_count, 16);
    std::vector<tarn::BlockPlacement> source(in.in_range<std::size_t>(in.one_in(16) ? 0 : 1, 8));
    for (std::size_t i = 0; i < source.size(); ++i) {
        tarn::BlockPlacement& block = source[i];
        block.tile = tiles == 0 || in.one_in(64) ? parent.schedule.tile_count
                                                 : in.in_range<std::uint16_t>(0, tiles - 1);
        parent.sound = parent.sound && block.tile < parent.schedule.tile_count;
        block.rows = in.in_range<std::uint16_t>(in.one_in(16) ? 0 : 1, 64);
        block.columns = in.one_in(16) ? in.in_range<std::uint16_t>(0, 128) : 64;
        block.block_row = static_cast<std::uint16_t>(i);
        // Sources may have ended before the conversion reads them, or start after it.
        std::size_t live_from = 0;
        std::size_t live_until = tarn::LIVE_FOREVER;
        if (in.boolean()) {
            live_from = in.in_range<std::size_t>(0, phases);
            live_until = in.boolean() ? tarn::LIVE_FOREVER
                                      : in.in_range<std::size_t>(live_from + 1, phases + 2);
        }
        const tarn::Allocation& a = parent.place_input(
            in, block.tile, std::uint32_t{block.rows} * block.columns * 2, live_from, live_until);
        block.tensor = a.tensor;
        block.address = a.address;
    }
    const std::uint32_t data_base = bound(in, 0xa0000);
    const std::uint32_t data_limit = bound(in, 0xe8000);
    tarn::fuzz::check_append(parent, [&](tarn::Schedule& schedule) {
        return tarn::append_c16_to_a16_blocks_gelu_f16(schedule, source, data_base, data_limit);
    });
}

// The lifetime edits on arbitrary tensor lists: unknown tensors fail and change nothing;
// ending at the current phase count or making resident never makes a sound parent unsound
// unless storage then overlaps.
void lifetime_edits(FuzzInput& in) {
    ParentSchedule parent = tarn::fuzz::decode_parent(in, tile_count(in));
    std::vector<tarn::TensorId> tensors(in.in_range<std::size_t>(0, 4));
    for (tarn::TensorId& tensor : tensors) {
        tensor = tarn::TensorId{in.one_in(16) ? in.next<std::uint64_t>()
                                              : in.in_range<std::size_t>(0, parent.next_tensor)};
    }
    tarn::Schedule schedule = parent.schedule;
    const bool end = in.boolean();
    const auto result = end ? tarn::end_tensor_lifetimes(schedule, tensors)
                            : tarn::make_tensors_resident(schedule, tensors);
    if (!result) {
        FUZZ_CHECK(schedule == parent.schedule);
        return;
    }
    FUZZ_CHECK(schedule.phases == parent.schedule.phases);
    FUZZ_CHECK(schedule.allocations.size() == parent.schedule.allocations.size());
    for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
        const tarn::Allocation& now = schedule.allocations[i];
        const tarn::Allocation& was = parent.schedule.allocations[i];
        FUZZ_CHECK(now.tensor == was.tensor && now.tile == was.tile && now.address == was.address &&
                   now.size == was.size);
        if (end) {
            // Only resident storage is ended, at the phase count.
            FUZZ_CHECK(now == was || (was.live_until == tarn::LIVE_FOREVER &&
                                      now.live_until == schedule.phases.size()));
        } else {
            FUZZ_CHECK(now == was || (now.live_from == 0 && now.live_until == tarn::LIVE_FOREVER));
        }
    }
    if (end && parent.sound) {
        tarn::fuzz::require_sound(schedule);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in({data, size});
    tarn::fuzz::fuzz_context().clear();
    switch (in.in_range<std::uint8_t>(0, 4)) {
        case 0:
            standalone_layer_norm(in);
            break;
        case 1:
            appended_layer_norm(in);
            break;
        case 2:
            residual_add(in);
            break;
        case 3:
            blocked_gelu(in);
            break;
        default:
            lifetime_edits(in);
            break;
    }
    return 0;
}

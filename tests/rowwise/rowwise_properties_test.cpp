/*
 * Property tests run three row-wise planners: affine layer norm, in-place residual add, and
 * blocked GELU conversion. Each runs over random parent schedules and shard layouts. Each property
 * builds a Parent whose place appends Home allocations past a per-tile cursor, places its inputs
 * the same way, copies the schedule, calls the planner and hands the result with both schedules to
 * check_outcome. A rejected call must leave the schedule equal to the copy, and an accepted one
 * must pass every check of schedule_faults. RC_TAG counts how often each outcome occurs.
 */
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <vector>

#include "rowwise_test_support.hpp"
#include "support/window_storage.hpp"
#include "tarn/rowwise.hpp"

namespace tarn {
namespace {

using rowwise_test::float_bits;
using rowwise_test::schedule_faults;

// A random parent schedule and where free space starts on each of its tiles.
struct Parent {
    Schedule schedule;
    // One byte offset per tile, the end of the last allocation placed there; place starts the next
    // one from it.
    std::vector<std::uint32_t> cursor;
    // Id for the next placed tensor; generate_parent also sets it from add_window_storage so later
    // ids keep counting from there.
    std::size_t next_tensor{};

    // Returns a resident-or-ended Home allocation of `bytes` on `tile` after everything else
    // there, as a new tensor.
    TensorId place(std::uint16_t tile, std::uint32_t bytes, std::size_t live_from,
                   std::size_t live_until) {
        // The cursor, aligned to 8, gives the address, and then moves to this allocation's end, so
        // the next allocation on the tile starts after this one.
        const std::uint32_t address = align_u32(cursor[tile], 8);
        cursor[tile] = address + bytes;
        // Post-increment gives each placed tensor a fresh id in placement order.
        const TensorId tensor{next_tensor++};
        schedule.allocations.push_back(Allocation{tensor, tile, address, bytes, live_from,
                                                  live_until, AllocationKind::Home{}});
        return tensor;
    }
};

// Mostly a few tiles, now and then the whole card.
std::uint16_t generate_tile_count() {
    // rapidcheck's inRange excludes its upper bound, so nine draws in ten give 1 to 12 tiles and
    // the rest exactly 1472.
    return *rc::gen::weightedOneOf<std::uint16_t>(
        {{9, rc::gen::inRange<std::uint16_t>(1, 13)}, {1, rc::gen::just<std::uint16_t>(1472)}});
}

// Returns a lifetime within `phases` phases: resident, or ended at or before the last one.
std::pair<std::size_t, std::size_t> generate_lifetime(std::size_t phases) {
    // from is 0 through phases; from == phases leaves no later phase to end at, so it is forced to
    // LIVE_FOREVER.
    const auto from = *rc::gen::inRange<std::size_t>(0, phases + 1);
    if (from == phases || *rc::gen::arbitrary<bool>()) {
        return {from, LIVE_FOREVER};
    }
    // A finite lifetime is never empty and ends at the phase count at most: phases 3, from 1 gives
    // until 2 or 3.
    return {from, *rc::gen::inRange<std::size_t>(from + 1, phases + 1)};
}

// A parent of up to 4 empty compute phases whose tiles hold up to 4 allocations each in
// the data arena, some of them ended, and perhaps storage in the exchange window.
Parent generate_parent(std::uint16_t tile_count) {
    Parent parent;
    parent.schedule.tile_count = tile_count;
    // With 0 phases every lifetime drawn is resident from phase 0.
    const auto phases = *rc::gen::inRange<std::size_t>(0, 5);
    for (std::size_t p = 0; p < phases; ++p) {
        parent.schedule.phases.emplace_back(Phase::Compute{OpId{p}, {}});
    }
    parent.cursor.assign(tile_count, 0xa0000);
    // Only the first 16 tiles get storage, keeping whole-card parents cheap; the properties draw
    // input tiles from the same bound, so inputs share tiles with parent storage.
    const auto busy_tiles = std::min<std::uint16_t>(tile_count, 16);
    for (std::uint16_t tile = 0; tile < busy_tiles; ++tile) {
        const auto count = *rc::gen::inRange(0, 5);
        for (int i = 0; i < count; ++i) {
            // A gap of 0 to 120 bytes, in steps of 8, before each allocation leaves holes between
            // tensors.
            parent.cursor[tile] += 8 * *rc::gen::inRange<std::uint32_t>(0, 16);
            const auto [from, until] = generate_lifetime(phases);
            // Sizes run from 8 to 2040 bytes in steps of 8.
            parent.place(tile, 8 * *rc::gen::inRange<std::uint32_t>(1, 256), from, until);
        }
    }
    parent.next_tensor =
        test_support::add_window_storage(parent.schedule, busy_tiles, parent.next_tensor);
    return parent;
}

// Row ranges covering `rows`, cut at random points.
std::vector<std::pair<std::uint16_t, std::uint16_t>> generate_row_split(std::uint16_t rows) {
    // Shards number 1 to min(rows, 8); rows is at least the shard count, so the rows-1 interior
    // cut points always suffice, and one shard skips the loop.
    const auto shards = *rc::gen::inRange<std::uint16_t>(1, std::min<std::uint16_t>(rows, 8) + 1);
    std::vector<std::uint16_t> cuts{0, rows};
    while (cuts.size() < std::size_t{shards} + 1) {
        const auto cut = *rc::gen::inRange<std::uint16_t>(1, rows);
        // Repeated cuts are redrawn, so no shard has zero rows.
        if (std::find(cuts.begin(), cuts.end(), cut) == cuts.end()) {
            cuts.push_back(cut);
        }
    }
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::pair<std::uint16_t, std::uint16_t>> split;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        // Each pair is (first row, row count): rows 10 with cuts {0, 4, 10} gives (0, 4) and (4,
        // 6).
        split.emplace_back(cuts[i], static_cast<std::uint16_t>(cuts[i + 1] - cuts[i]));
    }
    return split;
}

// A resident activation stored as the given row shards on random tiles of the parent.
std::vector<RowShardPlacement> place_activation(
    Parent& parent, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& split,
    std::uint16_t columns) {
    const auto tiles = std::min<std::uint16_t>(parent.schedule.tile_count, 16);
    std::vector<RowShardPlacement> shards;
    for (const auto& [row_start, rows] : split) {
        const auto tile = *rc::gen::inRange<std::uint16_t>(0, tiles);
        // Two bytes per f16 element: 5 rows of 32 columns take 320 bytes.
        const std::uint32_t bytes = std::uint32_t{rows} * columns * 2;
        const TensorId tensor = parent.place(tile, bytes, 0, LIVE_FOREVER);
        shards.push_back(RowShardPlacement{tile, row_start, rows, columns, tensor,
                                           parent.schedule.allocations.back().address});
    }
    return shards;
}

// A failed call must leave the parent as it was; a successful one must give a sound
// schedule.
template <class T>
void check_outcome(const Result<T>& result, const Schedule& before, const Schedule& after) {
    if (!result) {
        RC_TAG("rejected");
        RC_LOG() << result.error() << "\n";
        // Comparing whole schedules catches any partial change a failing planner left behind.
        RC_ASSERT(after == before);
        return;
    }
    RC_TAG("planned");
    // Every fault is logged before the assertion, so a shrunk counterexample shows all of them.
    const std::vector<std::string> faults = schedule_faults(after);
    for (const std::string& fault : faults) {
        RC_LOG() << fault << "\n";
    }
    RC_ASSERT(faults.empty());
}

RC_GTEST_PROP(RowwiseProperties, LayerNormAfterEndedTensors, ()) {
    Parent parent = generate_parent(generate_tile_count());
    const auto rows = *rc::gen::inRange<std::uint16_t>(1, 65);
    // Columns are multiples of 16 from 16 to 256.
    const auto columns = static_cast<std::uint16_t>(16 * *rc::gen::inRange(1, 17));
    const std::vector<RowShardPlacement> input =
        place_activation(parent, generate_row_split(rows), columns);
    Schedule& schedule = parent.schedule;
    // End some parent tensors (those live before the end, other than the input) so outputs
    // may reuse their bytes.
    std::vector<TensorId> ended;
    // Input shards were placed last, so the leading entries are the parent's own storage, window
    // storage included.
    const std::size_t parent_allocations = schedule.allocations.size() - input.size();
    for (std::size_t i = 0; i < parent_allocations; ++i) {
        const Allocation& allocation = schedule.allocations[i];
        // An allocation qualifies only if it starts before the phase count, and then is picked
        // with chance one in three.
        if (allocation.live_from < schedule.phases.size() && *rc::gen::inRange(0, 3) == 0) {
            ended.push_back(allocation.tensor);
        }
    }
    RC_ASSERT(end_tensor_lifetimes(schedule, ended).has_value());

    // Base and limit are drawn independently, so pairs such as base 0xc0000 with limit 0xa8000 put
    // the base above the limit.
    const std::uint32_t data_base = *rc::gen::element<std::uint32_t>(0xa0000, 0xa4000, 0xc0000);
    const std::uint32_t data_limit = *rc::gen::element<std::uint32_t>(0xa8000, 0xe8000);
    // Eight runs in nine use 1e-5; the rest pass arbitrary bit patterns as epsilon.
    const std::uint32_t epsilon_bits = *rc::gen::weightedOneOf<std::uint32_t>(
        {{8, rc::gen::just(float_bits(1e-5F))}, {1, rc::gen::arbitrary<std::uint32_t>()}});
    const AppendAffineLayerNormConfig config{data_base, data_limit, epsilon_bits};
    const Schedule before = schedule;
    // Placeholder error; both branches below overwrite it.
    Result<AppendedAffineLayerNorm> appended = graph_error("not planned");
    if (*rc::gen::arbitrary<bool>()) {
        appended = append_affine_layer_norm_f16(schedule, input, config);
    } else {
        // Half the runs place the affine parameters in these two explicit arenas instead of the
        // default call.
        const std::vector<MemoryArena> affine{{0xd0000, 0xe8000}, {0x88000, 0xa0000}};
        appended = append_affine_layer_norm_f16_in_arenas(schedule, input, config, affine);
    }
    check_outcome(appended, before, schedule);
    if (appended) {
        RC_ASSERT(appended->output.size() == input.size());
        // Success adds one output shard per input shard and exactly two phases.
        RC_ASSERT(schedule.phases.size() == before.phases.size() + 2);
    }
}

RC_GTEST_PROP(RowwiseProperties, ResidualAddOverMatchingRowSplits, ()) {
    Parent parent = generate_parent(generate_tile_count());
    const auto rows = *rc::gen::inRange<std::uint16_t>(1, 129);
    // Columns are even, 2 to 128.
    const auto columns = static_cast<std::uint16_t>(2 * *rc::gen::inRange(1, 65));
    const auto split = generate_row_split(rows);
    const std::vector<RowShardPlacement> destination = place_activation(parent, split, columns);
    // Source uses the same row split but gets its own newly placed tensors.
    std::vector<RowShardPlacement> source = place_activation(parent, split, columns);
    // Reversed, source shard i covers other rows than destination shard i whenever there is more
    // than one shard.
    std::reverse(source.begin(), source.end());
    Schedule& schedule = parent.schedule;
    const Schedule before = schedule;
    const auto result = append_add_f16_row_shards_in_place(schedule, destination, source);
    check_outcome(result, before, schedule);
    if (result) {
        // The add is in place, so the planner must report the destination shards unchanged.
        RC_ASSERT(*result == destination);
    }
}

RC_GTEST_PROP(RowwiseProperties, BlockedGeluKeepsOutputsOffLiveStorage, ()) {
    Parent parent = generate_parent(generate_tile_count());
    const std::size_t phases = parent.schedule.phases.size();
    const auto tiles = std::min<std::uint16_t>(parent.schedule.tile_count, 16);
    std::vector<BlockPlacement> source;
    const auto count = *rc::gen::inRange(1, 9);
    for (int i = 0; i < count; ++i) {
        const auto tile = *rc::gen::inRange<std::uint16_t>(0, tiles);
        const auto rows = *rc::gen::inRange<std::uint16_t>(1, 65);
        // Sources may have ended before the conversion reads them.
        const auto [from, until] = generate_lifetime(phases);
        // 128 bytes per row: 64 columns of 2 bytes.
        const TensorId tensor = parent.place(tile, std::uint32_t{rows} * 128, from, until);
        // Each block gets its own block row i in block column 0, covering rows 0..rows and all 64
        // columns.
        source.push_back(BlockPlacement{.tensor = tensor,
                                        .tile = tile,
                                        .address = parent.schedule.allocations.back().address,
                                        .block_row = static_cast<std::uint16_t>(i),
                                        .block_column = 0,
                                        .row_start = 0,
                                        .rows = rows,
                                        .column_start = 0,
                                        .columns = 64});
    }
    const std::uint32_t data_base = *rc::gen::element<std::uint32_t>(0xa0000, 0xa2000);
    const std::uint32_t data_limit = *rc::gen::element<std::uint32_t>(0xa6000, 0xe8000);
    Schedule& schedule = parent.schedule;
    const Schedule before = schedule;
    const auto result = append_c16_to_a16_blocks_gelu_f16(schedule, source, data_base, data_limit);
    // Outputs overlapping live storage show up as faults from the overlap check in
    // schedule_faults.
    check_outcome(result, before, schedule);
}

}  // namespace
}  // namespace tarn

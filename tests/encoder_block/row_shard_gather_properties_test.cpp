// Invariants of the C16-to-A16 gather over random block grids and parents.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <vector>

#include "encoder_block_support.hpp"
#include "tarn/row_shard_gather.hpp"

namespace tarn {
namespace {

// A random grid of C16 blocks on random tiles, each resident or ending before the gather,
// packed per tile from 0xa0000, after up to three empty compute phases.
struct Grid {
    Schedule schedule;
    std::vector<BlockPlacement> blocks;
};

Grid generate_grid() {
    Grid g;
    g.schedule.tile_count = *rc::gen::inRange<std::uint16_t>(2, 9);
    const auto phases = *rc::gen::inRange<std::size_t>(0, 4);
    for (std::size_t p = 0; p < phases; ++p) {
        g.schedule.phases.emplace_back(Phase::Compute{OpId{p}, {}});
    }
    const auto row_blocks = *rc::gen::inRange<std::uint16_t>(1, 5);
    const auto column_blocks = *rc::gen::inRange<std::uint16_t>(1, 5);
    const auto rows = *rc::gen::inRange<std::uint16_t>(1, 40);
    std::vector<std::uint32_t> cursor(g.schedule.tile_count, 0xa0000);
    for (std::uint16_t r = 0; r < row_blocks; ++r) {
        for (std::uint16_t c = 0; c < column_blocks; ++c) {
            const auto tile = *rc::gen::inRange<std::uint16_t>(0, g.schedule.tile_count);
            const TensorId tensor{g.blocks.size()};
            const std::uint32_t bytes = std::uint32_t{rows} * 128;
            const bool resident = phases == 0 || *rc::gen::arbitrary<bool>();
            g.schedule.allocations.push_back(
                Allocation{tensor, tile, cursor[tile], bytes, 0,
                           resident ? LIVE_FOREVER : *rc::gen::inRange<std::size_t>(1, phases + 1),
                           AllocationKind::Home{}});
            g.blocks.push_back(BlockPlacement{tensor, tile, cursor[tile], r, c,
                                              static_cast<std::uint16_t>(r * rows), rows,
                                              static_cast<std::uint16_t>(c * 64), 64});
            cursor[tile] += bytes;
        }
    }
    // Given in any order: the gather orders them itself.
    const auto turn = *rc::gen::inRange<std::size_t>(0, g.blocks.size());
    std::rotate(g.blocks.begin(), g.blocks.begin() + static_cast<std::ptrdiff_t>(turn),
                g.blocks.end());
    if (*rc::gen::arbitrary<bool>()) {
        std::reverse(g.blocks.begin(), g.blocks.end());
    }
    return g;
}

RC_GTEST_PROP(C16ToA16GatherProperties, GathersSoundlyOrChangesNothing, ()) {
    Grid g = generate_grid();
    const Schedule before = g.schedule;
    // A tight arena sometimes leaves no room for a shard.
    const std::uint32_t limit = *rc::gen::element<std::uint32_t>(0xa4000, 0xe8000);
    auto shards = append_c16_to_a16_row_shards(g.schedule, g.blocks, 0xa0000, limit);
    if (!shards) {
        RC_ASSERT(g.schedule == before);
        return;
    }
    RC_ASSERT(g.schedule.phases.size() == before.phases.size() + 2);
    std::uint32_t next_row = 0;
    for (std::size_t i = 0; i < shards->size(); ++i) {
        const RowShardPlacement& shard = (*shards)[i];
        RC_ASSERT(shard.tile == i);
        RC_ASSERT(shard.row_start == next_row);
        next_row += shard.rows;
    }
    RC_ASSERT(encoder_block_test::sound(g.schedule));
}

}  // namespace
}  // namespace tarn

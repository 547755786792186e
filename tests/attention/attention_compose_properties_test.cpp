// Properties of attention appended from row shards and gathered back, over random shard
// splits, head counts and placements, beside storage the parent keeps in the exchange window.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "attention_compose_support.hpp"
#include "support/window_storage.hpp"
#include "tarn/attention_compose.hpp"

namespace tarn {
namespace {

using attention_compose_test::compose_faults;

// Returns the row counts of `total` rows in `parts` shards: mostly the balanced split,
// longer shards first, sometimes a random one that the planned blocks may not match.
std::vector<std::uint16_t> generate_split(std::uint16_t total) {
    const auto parts = *rc::gen::inRange<std::uint16_t>(
        1, static_cast<std::uint16_t>(std::min<int>(total, 6) + 1));
    std::vector<std::uint16_t> rows(parts, static_cast<std::uint16_t>(total / parts));
    for (std::uint16_t i = 0; i < total % parts; ++i) {
        ++rows[i];
    }
    if (*rc::gen::inRange(0, 5) == 0) {
        std::reverse(rows.begin(), rows.end());
    }
    return rows;
}

// Adds shards of `rows` (in order) and `columns` to random tiles of `parent`, one after
// another on each tile from 0xa0000, each taking its whole 16-column panels as an A16
// producer lays them out.
std::vector<RowShardPlacement> add_shards(Schedule& parent,
                                          std::map<std::uint16_t, std::uint32_t>& cursor,
                                          const std::vector<std::uint16_t>& rows,
                                          std::uint16_t columns) {
    std::vector<RowShardPlacement> shards;
    std::uint16_t row_start = 0;
    for (std::uint16_t r : rows) {
        const auto tile = *rc::gen::inRange<std::uint16_t>(0, parent.tile_count);
        std::uint32_t& address = cursor.try_emplace(tile, 0xa0000).first->second;
        shards.push_back(
            attention_compose_test::add_shard(parent, tile, row_start, r, columns, address));
        address += std::uint32_t{r} * 32 * ((columns + 15u) / 16);
        row_start = static_cast<std::uint16_t>(row_start + r);
    }
    return shards;
}

RC_GTEST_PROP(AttentionComposeProperties, ComposedSchedulesAreSoundOrLeaveTheParentUnchanged, ()) {
    const auto tiles = *rc::gen::inRange<std::uint16_t>(2, 41);
    const auto heads = *rc::gen::inRange<std::uint16_t>(1, 5);
    const auto head_dimension =
        static_cast<std::uint16_t>(2 * *rc::gen::inRange<std::uint16_t>(1, 41));
    const auto width = static_cast<std::uint16_t>(heads * head_dimension);
    const auto sequence = *rc::gen::inRange<std::uint16_t>(1, 64);
    const auto query_length =
        *rc::gen::oneOf(rc::gen::just(sequence), rc::gen::inRange<std::uint16_t>(6, 64));

    Schedule parent;
    parent.tile_count = tiles;
    for (auto p = *rc::gen::inRange<std::size_t>(0, 3); p > 0; --p) {
        parent.phases.emplace_back(Phase::Compute{OpId{parent.phases.size()}, {}});
    }
    std::map<std::uint16_t, std::uint32_t> cursor;
    const std::vector<RowShardPlacement> query =
        add_shards(parent, cursor, generate_split(query_length), width);
    const std::vector<std::uint16_t> key_rows = generate_split(sequence);
    const std::vector<RowShardPlacement> key = add_shards(parent, cursor, key_rows, width);
    const std::vector<RowShardPlacement> value = add_shards(parent, cursor, key_rows, width);
    // Storage the parent keeps in the exchange window, where the packs, the attention and
    // the gather stage.
    std::size_t next_tensor = 1;
    for (const Allocation& allocation : parent.allocations) {
        next_tensor = std::max(next_tensor, allocation.tensor.value + 1);
    }
    test_support::add_window_storage(parent, tiles, next_tensor);

    FlashAttentionConfig config = attention_compose_test::qkv_config(sequence, width, heads, tiles);
    config.query_sequence_length = query_length == sequence ? 0 : query_length;
    RC_LOG() << config << "\n";

    const Schedule before = parent;
    auto plan = append_flash_attention_from_a16_qkv(parent, query, key, value, config);
    if (!plan) {
        RC_LOG() << plan.error() << "\n";
        RC_TAG("append rejected");
        RC_ASSERT(parent == before);
        return;
    }
    for (const std::string& fault : compose_faults(parent)) {
        RC_FAIL(fault);
    }

    const Schedule appended = parent;
    const auto gather_base = *rc::gen::element<std::uint32_t>(0xa0000, 0xc0000);
    auto shards = append_flash_attention_to_a16_row_shards(parent, *plan, gather_base, 0xe8000);
    if (!shards) {
        RC_LOG() << shards.error() << "\n";
        RC_TAG("gather rejected");
        RC_ASSERT(parent == appended);
        return;
    }
    RC_TAG("gathered");
    RC_ASSERT(shards->size() == query.size());
    for (std::size_t i = 0; i < shards->size(); ++i) {
        RC_ASSERT((*shards)[i].rows == query[i].rows);
        RC_ASSERT((*shards)[i].columns == width);
    }
    for (const std::string& fault : compose_faults(parent)) {
        RC_FAIL(fault);
    }
}

}  // namespace
}  // namespace tarn

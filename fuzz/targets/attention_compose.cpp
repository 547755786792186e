// Attention composed into a larger schedule: appended from row-sharded query, key and
// value activations, gathered back into row shards, and the relocation and renumbering a
// composer applies to a standalone plan.
//
// Parents come from parent_schedule.hpp and the activations are placed in them as row
// shards, mostly cut the balanced way the attention needs, sometimes not. Every append
// returns an error and leaves the schedule as it was, or a schedule that verifies clean and
// lowers, the same when run again. Relocation and renumbering either change the plan as a
// whole or not at all.
#include "tarn/attention_compose.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <vector>

#include "fuzz_input.hpp"
#include "parent_schedule.hpp"
#include "schedule_checks.hpp"

namespace {

using tarn::fuzz::FuzzInput;
using tarn::fuzz::ParentSchedule;

struct Shape {
    std::uint16_t heads{};
    std::uint16_t width{};
    std::uint16_t sequence{};
    std::uint16_t query_length{};
};

Shape decode_shape(FuzzInput& in) {
    Shape shape;
    shape.heads = in.in_range<std::uint16_t>(in.one_in(32) ? 0 : 1, 4);
    const std::uint16_t head_dimension =
        in.one_in(16) ? in.in_range<std::uint16_t>(0, 300)
                      : static_cast<std::uint16_t>(2 * in.in_range<std::uint16_t>(1, 40));
    shape.width = static_cast<std::uint16_t>(shape.heads * head_dimension);
    // One read per statement: compilers order the reads of one call's arguments differently.
    const std::uint16_t fewest = in.one_in(32) ? 0 : 1;
    shape.sequence = in.in_range<std::uint16_t>(fewest, in.boolean() ? 24 : 64);
    shape.query_length = in.boolean() ? shape.sequence : in.in_range<std::uint16_t>(0, 64);
    return shape;
}

tarn::FlashAttentionConfig config_for(FuzzInput& in, const Shape& shape, std::uint16_t tiles) {
    tarn::FlashAttentionConfig config;
    config.batch_size = in.one_in(16) ? std::uint16_t{2} : std::uint16_t{1};
    config.query_sequence_length = shape.query_length == shape.sequence ? 0 : shape.query_length;
    config.sequence_length = shape.sequence;
    config.hidden_size = shape.width;
    config.attention_heads = shape.heads;
    config.tile_count = in.one_in(32) ? static_cast<std::uint16_t>(tiles + 1) : tiles;
    config.data_base = 0xa0000;
    config.data_limit = 0xe8000;
    if (in.one_in(8)) {
        config.data_base = 8 * in.in_range<std::uint32_t>(0x58000 / 8, 0xe8000 / 8);
        config.data_limit = in.boolean() ? 0xe8000 : in.next<std::uint32_t>();
    }
    return config;
}

std::uint32_t gather_bound(FuzzInput& in, std::uint32_t usual) {
    switch (in.in_range<std::uint8_t>(0, 5)) {
        case 0:
            return in.next<std::uint32_t>();
        case 1:
            return 8 * in.in_range<std::uint32_t>(0x50000 / 8, 0xe8000 / 8);
        default:
            return usual;
    }
}

void compose(FuzzInput& in) {
    const std::uint16_t tiles =
        in.one_in(32) ? std::uint16_t{1472} : in.in_range<std::uint16_t>(1, in.boolean() ? 12 : 40);
    ParentSchedule parent = tarn::fuzz::decode_parent(in, tiles);
    const Shape shape = decode_shape(in);
    const std::vector<tarn::RowShardPlacement> query = tarn::fuzz::place_row_shards(
        in, parent, tarn::fuzz::decode_row_split(in, shape.query_length, 6), shape.width, true);
    const auto key_split = tarn::fuzz::decode_row_split(in, shape.sequence, 6);
    const std::vector<tarn::RowShardPlacement> key =
        tarn::fuzz::place_row_shards(in, parent, key_split, shape.width, true);
    const std::vector<tarn::RowShardPlacement> value = tarn::fuzz::place_row_shards(
        in, parent, in.one_in(16) ? tarn::fuzz::decode_row_split(in, shape.sequence, 6) : key_split,
        shape.width, true);
    const tarn::FlashAttentionConfig config = config_for(in, shape, tiles);
    std::ostringstream context;
    context << config;
    tarn::fuzz::fuzz_context() = context.str();

    tarn::Result<tarn::FlashAttentionPlan> plan = tarn::graph_error("not planned");
    const tarn::Schedule appended = tarn::fuzz::check_append(parent, [&](tarn::Schedule& schedule) {
        plan = tarn::append_flash_attention_from_a16_qkv(schedule, query, key, value, config);
        return plan;
    });
    if (!plan) {
        return;
    }
    ParentSchedule with_attention = parent;
    with_attention.schedule = appended;
    const std::uint32_t data_base = gather_bound(in, in.boolean() ? 0xa0000 : 0xc0000);
    const std::uint32_t data_limit = gather_bound(in, 0xe8000);
    const auto shards = [&](tarn::Schedule& schedule) {
        return tarn::append_flash_attention_to_a16_row_shards(schedule, *plan, data_base,
                                                              data_limit);
    };
    tarn::Schedule scratch = appended;
    const auto gathered = shards(scratch);
    tarn::fuzz::check_append(with_attention, shards);
    if (gathered && parent.sound) {
        FUZZ_CHECK(gathered->size() == query.size() || config.batch_size != 1);
        for (const tarn::RowShardPlacement& shard : *gathered) {
            FUZZ_CHECK(shard.columns == shape.width && shard.tile < tiles);
        }
    }
}

// Relocating a standalone plan around a parent and renumbering it: on failure the plan is
// unchanged, on success relocation keeps every placement's tensor and renumbering every
// address.
void relocate_and_remap(FuzzInput& in) {
    const std::uint16_t tiles = in.in_range<std::uint16_t>(1, 12);
    const ParentSchedule parent = tarn::fuzz::decode_parent(in, tiles);
    const Shape shape = decode_shape(in);
    tarn::FlashAttentionConfig config = config_for(in, shape, tiles);
    config.tile_count = in.one_in(8) ? static_cast<std::uint16_t>(tiles + 1) : tiles;
    auto planned = tarn::plan_flash_attention(config);
    if (!planned) {
        return;
    }
    const tarn::FlashAttentionPlan before = *planned;
    tarn::FlashAttentionPlan plan = before;
    const std::uint32_t data_base = gather_bound(in, 0xa0000);
    const std::uint32_t data_limit = gather_bound(in, 0xe8000);
    const auto relocated =
        tarn::relocate_appended_attention(parent.schedule, plan, data_base, data_limit);
    tarn::FlashAttentionPlan again = before;
    FUZZ_CHECK(tarn::relocate_appended_attention(parent.schedule, again, data_base, data_limit) ==
               relocated);
    FUZZ_CHECK(again == plan);
    if (!relocated) {
        FUZZ_CHECK(plan == before);
    } else {
        FUZZ_CHECK(plan.tasks.size() == before.tasks.size());
        for (std::size_t i = 0; i < plan.tasks.size(); ++i) {
            FUZZ_CHECK(plan.tasks[i].query == before.tasks[i].query &&
                       plan.tasks[i].tile == before.tasks[i].tile);
        }
    }
    const tarn::FlashAttentionPlan unmapped = plan;
    const std::size_t base =
        in.one_in(4) ? std::numeric_limits<std::size_t>::max() - in.in_range<std::size_t>(0, 64)
                     : in.in_range<std::size_t>(0, 1000);
    if (!tarn::remap_attention_tensors(plan, base)) {
        FUZZ_CHECK(plan == unmapped);
        return;
    }
    FUZZ_CHECK(plan.tasks.size() == unmapped.tasks.size());
    for (std::size_t i = 0; i < plan.tasks.size(); ++i) {
        FUZZ_CHECK(plan.tasks[i].query.value == unmapped.tasks[i].query.value + base);
        FUZZ_CHECK(plan.tasks[i].query_address == unmapped.tasks[i].query_address);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in({data, size});
    tarn::fuzz::fuzz_context().clear();
    if (in.one_in(4)) {
        relocate_and_remap(in);
    } else {
        compose(in);
    }
    return 0;
}

// The blockwise attention planner on arbitrary configurations.
//
// Head dimensions are mostly even and arenas mostly the usual one, so that plans get past
// validation often; odd widths, block sizes past the sequence, arenas over the fixed areas
// and extreme values come up too. The planner returns an error or a plan that is the same
// when planned again, whose tasks and key/value blocks cover every row of every head once,
// which verifies clean and lowers.
#include "tarn/attention.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

#include "fuzz_input.hpp"
#include "schedule_checks.hpp"

namespace {

using tarn::fuzz::FuzzInput;

std::uint16_t small_or_any(FuzzInput& in, std::uint16_t usual) {
    return in.one_in(32) ? in.next<std::uint16_t>() : in.in_range<std::uint16_t>(0, usual);
}

tarn::FlashAttentionConfig decode(FuzzInput& in) {
    tarn::FlashAttentionConfig config;
    config.batch_size = in.one_in(32) ? in.next<std::uint16_t>() : in.in_range<std::uint16_t>(0, 3);
    config.attention_heads = small_or_any(in, 8);
    const std::uint16_t head_dimension =
        in.one_in(8) ? in.in_range<std::uint16_t>(0, 600)
                     : static_cast<std::uint16_t>(2 * in.in_range<std::uint16_t>(1, 80));
    config.hidden_size = in.one_in(16)
                             ? in.next<std::uint16_t>()
                             : static_cast<std::uint16_t>(config.attention_heads * head_dimension);
    config.sequence_length = small_or_any(in, in.boolean() ? 48 : 300);
    config.query_sequence_length = in.boolean() ? 0 : small_or_any(in, 300);
    config.query_block_rows = in.boolean() ? 0 : small_or_any(in, 120);
    config.key_block_rows = in.boolean() ? 0 : small_or_any(in, 300);
    config.tile_count =
        in.one_in(32) ? std::uint16_t{1472} : in.in_range<std::uint16_t>(0, in.boolean() ? 16 : 64);
    switch (in.in_range<std::uint8_t>(0, 3)) {
        case 0:
            config.data_base = in.next<std::uint32_t>();
            config.data_limit = in.next<std::uint32_t>();
            break;
        case 1:
            config.data_base = 8 * in.in_range<std::uint32_t>(0x58000 / 8, 0xe8000 / 8);
            config.data_limit = 8 * in.in_range<std::uint32_t>(0x58000 / 8, 0xe8000 / 8);
            break;
        default:
            config.data_base = 0xa0000;
            config.data_limit =
                in.boolean() ? 0xe8000 : 0xa0008 + 8 * in.in_range<std::uint32_t>(0, 0x9000);
            break;
    }
    return config;
}

// Returns a rough count of the commands a plan would hold (tasks times key blocks), so that
// one input stays fast; 0 for configurations the planner refuses outright.
std::uint64_t size_estimate(const tarn::FlashAttentionConfig& c) {
    const std::uint64_t query =
        c.query_sequence_length != 0 ? c.query_sequence_length : c.sequence_length;
    const std::uint64_t tasks =
        std::uint64_t{c.batch_size} * c.attention_heads *
        (c.query_block_rows != 0 ? (query + c.query_block_rows - 1) / c.query_block_rows : 1);
    const std::uint64_t key_blocks =
        c.key_block_rows != 0
            ? (std::uint64_t{c.sequence_length} + c.key_block_rows - 1) / c.key_block_rows
            : std::uint64_t{c.sequence_length} / 16 + 1;
    return std::min<std::uint64_t>(tasks, c.tile_count) * key_blocks;
}

// Every (batch, head) has its query rows covered once by tasks and its key rows once by
// key/value blocks; task i runs on tile i.
void check_cover(const tarn::FlashAttentionConfig& config, const tarn::FlashAttentionPlan& plan) {
    const std::size_t query_length =
        config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
    const std::size_t pairs = std::size_t{config.batch_size} * config.attention_heads;
    std::vector<std::size_t> query_next(pairs, 0);
    std::vector<std::size_t> key_next(pairs, 0);
    for (std::size_t i = 0; i < plan.tasks.size(); ++i) {
        const tarn::AttentionTaskPlacement& task = plan.tasks[i];
        FUZZ_CHECK(task.tile == i && task.batch < config.batch_size &&
                   task.head < config.attention_heads);
        std::size_t& next =
            query_next[std::size_t{task.batch} * config.attention_heads + task.head];
        FUZZ_CHECK(task.query_row_start == next && task.query_rows > 0);
        next += task.query_rows;
    }
    for (const tarn::AttentionKeyValuePlacement& block : plan.key_values) {
        FUZZ_CHECK(block.batch < config.batch_size && block.head < config.attention_heads &&
                   block.tile < config.tile_count);
        std::size_t& next =
            key_next[std::size_t{block.batch} * config.attention_heads + block.head];
        FUZZ_CHECK(block.key_row_start == next && block.key_rows > 0);
        next += block.key_rows;
    }
    for (std::size_t pair = 0; pair < pairs; ++pair) {
        FUZZ_CHECK(query_next[pair] == query_length);
        FUZZ_CHECK(key_next[pair] == config.sequence_length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in({data, size});
    const tarn::FlashAttentionConfig config = decode(in);
    std::ostringstream context;
    context << config;
    tarn::fuzz::fuzz_context() = context.str();
    if (size_estimate(config) > 2048) {
        return 0;
    }
    const auto plan = tarn::plan_flash_attention(config);
    FUZZ_CHECK(tarn::plan_flash_attention(config) == plan);
    if (!plan) {
        return 0;
    }
    FUZZ_CHECK(plan->schedule.tile_count == config.tile_count);
    FUZZ_CHECK(plan->tasks.size() <= config.tile_count);
    check_cover(config, *plan);
    tarn::fuzz::require_sound(plan->schedule);
    return 0;
}

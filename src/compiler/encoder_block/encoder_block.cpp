// plan_encoder_block_f16 and plan_encoder_f16: the composing planners chained into blocks.
#include "tarn/encoder_block.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler/encoder_block/stack_workspace.hpp"
#include "tarn/attention_compose.hpp"
#include "tarn/checked.hpp"
#include "tarn/exchange/error.hpp"
#include "tarn/gemm_compose.hpp"
#include "tarn/row_shard_gather.hpp"

namespace tarn {

namespace {

// C16 blocks, the bias add and the blocked GELU all work on 64-column blocks, and the
// feed-forward down GEMM reads the GELU's blocks as its inner blocks, so every GEMM of the
// block uses 64 for both.
constexpr std::uint16_t BLOCK_COLUMNS = 64;
// Bytes available in the exchange window. choose_encoder_row_block divides it by one row's F16
// bytes to cap the rows a gathered shard may have.
constexpr std::uint32_t WINDOW_BYTES = TARN21_EXCHANGE_WINDOW_LIMIT - TARN21_EXCHANGE_WINDOW_BASE;
// The transfer limit converted from words to bytes at four bytes per word. It caps the rows of a
// 64-column F16 left block, which travels in a single transfer.
constexpr std::uint32_t MAX_TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * 4;
// Below this a further split adds phases and transfers faster than it removes work.
constexpr std::uint16_t PREFERRED_MIN_ROWS = 16;

// Returns `error` with "encoder block {layer}, {step}: " before its message; an exchange
// error keeps its payload, which has no free text.
CompileError in_step(CompileError error, std::size_t layer, std::string_view step) {
    // The prefix is built once. Only Graph and Memory errors carry free text that can take it.
    const std::string context = fmt::format("encoder block {}, {}: ", layer, step);
    if (error.is<CompileError::Graph>()) {
        return CompileError::graph(context + error.message());
    }
    if (error.is<CompileError::Memory>()) {
        return CompileError::memory(context + error.message());
    }
    // Any other kind, such as an exchange error, is returned unchanged so its payload survives.
    return error;
}

// Rejects configurations the block planners cannot lay out. The checks cover sizes, weight type,
// tile count and arena placement. For example, hidden 768 with 12 heads and feed_forward 3072
// passes the size test, while hidden 96 fails because 96 is not a multiple of 64.
Result<void> validate(const EncoderBlockConfig& c) {
    const bool sizes = c.sequence > 0 && c.hidden > 0 && c.heads > 0 && c.feed_forward > 0 &&
                       c.hidden % c.heads == 0 && c.hidden % BLOCK_COLUMNS == 0 &&
                       c.feed_forward % BLOCK_COLUMNS == 0;
    if (!sizes) {
        return graph_error(fmt::format(
            "encoder block requires non-zero sizes, hidden divisible by heads and hidden and "
            "feed-forward multiples of {}",
            BLOCK_COLUMNS));
    }
    // Only F32 is refused here. Every other weight type goes on to the F16 GEMM path.
    if (c.weights.is<GemmDataType::F32>()) {
        return graph_error("encoder block requires F16 or F16F8Weights weights");
    }
    // Fewer than two tiles is refused before any row block is chosen.
    if (c.tile_count < 2) {
        return graph_error("encoder block requires at least 2 tiles");
    }
    // Half-open ranges [a, b) and [c, d) overlap when a < d and c < b. The data arena must overlap
    // neither the exchange window nor the interleaved element.
    const bool in_window = c.data_base < TARN21_EXCHANGE_WINDOW_LIMIT &&
                           TARN21_EXCHANGE_WINDOW_BASE < c.data_limit;
    const bool in_interleaved = c.data_base < TARN21_INTERLEAVED_MEMORY_LIMIT &&
                                TARN21_INTERLEAVED_MEMORY_BASE < c.data_limit;
    // GEMM accumulators and attention scores sit at fixed addresses in the interleaved
    // element, where no search would see them coming: nothing else may be placed there.
    const bool resident_interleaved =
        std::any_of(c.resident_arenas.begin(), c.resident_arenas.end(), [](const MemoryArena& a) {
            return a.base < TARN21_INTERLEAVED_MEMORY_LIMIT &&
                   TARN21_INTERLEAVED_MEMORY_BASE < a.limit;
        });
    // The data arena must start on an 8-byte boundary, be non-empty and end at or below
    // TARN21_DATA_LIMIT. At least one resident arena must exist, and none may touch the
    // interleaved element.
    if (c.data_base % 8 != 0 || c.data_base >= c.data_limit || c.data_limit > TARN21_DATA_LIMIT ||
        in_window || in_interleaved || c.resident_arenas.empty() || resident_interleaved) {
        return graph_error(
            "encoder block requires resident arenas and an aligned data arena clear of the "
            "exchange window and the interleaved element");
    }
    return {};
}

// One block appended to `schedule`, tensors and phases after everything in it.
class BlockBuilder {
public:
    // Holds references to the schedule and the config, so both must outlive the builder. In
    // plan_encoder_f16 the schedule is the workspace's schedule for one layer.
    BlockBuilder(Schedule& schedule, const EncoderBlockConfig& config, std::uint16_t row_block,
                 std::size_t layer)
        : schedule_(schedule), config_(config), row_block_(row_block), layer_(layer) {}

    // Returns the output shards and fills `parameters`.
    Result<std::vector<RowShardPlacement>> append(const std::vector<RowShardPlacement>& input,
                                                  EncoderBlockParameters& parameters) {
        // One layer-norm config serves both norms of the block. Only their input differs.
        const AppendAffineLayerNormConfig norm{.data_base = config_.data_base,
                                               .data_limit = config_.data_limit,
                                               .epsilon_bits = config_.epsilon_bits};
        // Attention input: the first layer norm and the three projections.
        auto norm1 = check(append_affine_layer_norm_f16_in_arenas(schedule_, input, norm,
                                                                  config_.resident_arenas),
                           "first layer norm");
        if (!norm1) {
            return std::unexpected(std::move(norm1.error()));
        }
        // The affine parameter placements are handed back to the caller through `parameters`.
        parameters.norm1 = norm1->affine;
        // The 64-column block views over norm1's shards are read by all three projections.
        auto norm1_views = views(norm1->output, "first layer norm views");
        if (!norm1_views) {
            return std::unexpected(std::move(norm1_views.error()));
        }
        // The query and key projections pass no last_reader_of, so norm1's shards stay live until
        // the value GEMM has read them.
        auto query = projection(*norm1_views, config_.hidden, parameters.query_weights,
                                parameters.query_bias, "query projection");
        if (!query) {
            return std::unexpected(std::move(query.error()));
        }
        auto key = projection(*norm1_views, config_.hidden, parameters.key_weights,
                              parameters.key_bias, "key projection");
        if (!key) {
            return std::unexpected(std::move(key.error()));
        }
        // The value GEMM is norm1's last reader.
        auto value = projection(*norm1_views, config_.hidden, parameters.value_weights,
                                parameters.value_bias, "value projection", norm1->output);
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }

        // Attention and its output projection.
        const FlashAttentionConfig attention_config{.batch_size = 1,
                                                    .query_sequence_length = 0,
                                                    .sequence_length = config_.sequence,
                                                    .hidden_size = config_.hidden,
                                                    .attention_heads = config_.heads,
                                                    .query_block_rows = row_block_,
                                                    .key_block_rows = row_block_,
                                                    .tile_count = config_.tile_count,
                                                    .data_base = config_.data_base,
                                                    .data_limit = config_.data_limit};
        // Attention reads the gathered query, key and value row shards. query_sequence_length is
        // passed as 0 and the sequence length as config.sequence.
        auto attention = check(
            append_flash_attention_from_a16_qkv(schedule_, *query, *key, *value, attention_config),
            "attention");
        if (!attention) {
            return std::unexpected(std::move(attention.error()));
        }
        // Query, key and value end only after the attention steps that read them have been
        // appended. Ending them earlier would let later allocations overlap data still in use.
        if (auto ended = end({*query, *key, *value}, "attention"); !ended) {
            return std::unexpected(std::move(ended.error()));
        }
        // The attention result is turned back into row shards so the output projection can take
        // views of it like any other activation.
        auto context = check(append_flash_attention_to_a16_row_shards(
                                 schedule_, *attention, config_.data_base, config_.data_limit),
                             "attention output");
        if (!context) {
            return std::unexpected(std::move(context.error()));
        }
        auto context_views = views(*context, "attention output views");
        if (!context_views) {
            return std::unexpected(std::move(context_views.error()));
        }
        // Passing *context as last_reader_of ends the attention output once the output GEMM has
        // consumed its views.
        auto projected = projection(*context_views, config_.hidden, parameters.output_weights,
                                    parameters.output_bias, "output projection", *context);
        if (!projected) {
            return std::unexpected(std::move(projected.error()));
        }

        // First residual: the projection's shards become residual1 in place.
        if (auto added = check(append_add_f16_row_shards_in_place(schedule_, *projected, input),
                               "first residual add");
            !added) {
            return std::unexpected(std::move(added.error()));
        }
        // The block's input ends here, after the first residual add, which is its last reader.
        if (auto ended = end({input}, "first residual add"); !ended) {
            return std::unexpected(std::move(ended.error()));
        }

        // Feed-forward.
        auto norm2 = check(append_affine_layer_norm_f16_in_arenas(schedule_, *projected, norm,
                                                                  config_.resident_arenas),
                           "second layer norm");
        if (!norm2) {
            return std::unexpected(std::move(norm2.error()));
        }
        parameters.norm2 = norm2->affine;
        auto norm2_views = views(norm2->output, "second layer norm views");
        if (!norm2_views) {
            return std::unexpected(std::move(norm2_views.error()));
        }
        // The up GEMM widens from hidden to feed_forward columns. Its C16 blocks go straight to
        // the GELU without being gathered into row shards.
        auto up = gemm(*norm2_views, config_.hidden, config_.feed_forward, parameters.up_weights,
                       parameters.up_bias, "feed-forward up projection");
        if (!up) {
            return std::unexpected(std::move(up.error()));
        }
        // norm2's shards end only after the up GEMM, because its views alias them.
        if (auto ended = end({norm2->output}, "feed-forward up projection"); !ended) {
            return std::unexpected(std::move(ended.error()));
        }
        // The GELU converts the up GEMM's C16 blocks into A16 blocks. Those blocks are the down
        // GEMM's left operand.
        auto hidden = check(append_c16_to_a16_blocks_gelu_f16(schedule_, *up, config_.data_base,
                                                              config_.data_limit),
                            "feed-forward GELU");
        if (!hidden) {
            return std::unexpected(std::move(hidden.error()));
        }
        // The up GEMM's blocks end once the GELU has read them.
        if (auto ended = end_blocks(*up, "feed-forward GELU"); !ended) {
            return std::unexpected(std::move(ended.error()));
        }
        // The down GEMM narrows from feed_forward back to hidden, so its output matches
        // residual1's shards for the add.
        auto down = gemm(*hidden, config_.feed_forward, config_.hidden, parameters.down_weights,
                         parameters.down_bias, "feed-forward down projection");
        if (!down) {
            return std::unexpected(std::move(down.error()));
        }
        // The GELU blocks end after the down GEMM, their only reader.
        if (auto ended = end_blocks(*hidden, "feed-forward down projection"); !ended) {
            return std::unexpected(std::move(ended.error()));
        }
        // gather also ends the down GEMM's C16 blocks.
        auto down_shards = gather(*down, "feed-forward down projection");
        if (!down_shards) {
            return std::unexpected(std::move(down_shards.error()));
        }

        // Second residual, into residual1's shards, which become the block's output.
        if (auto added =
                check(append_add_f16_row_shards_in_place(schedule_, *projected, *down_shards),
                      "second residual add");
            !added) {
            return std::unexpected(std::move(added.error()));
        }
        // The gathered down shards end once they have been added into residual1.
        if (auto ended = end({*down_shards}, "second residual add"); !ended) {
            return std::unexpected(std::move(ended.error()));
        }
        // After the second add, the projection's shards hold the block output. They stay live for
        // the next layer or the caller.
        return std::move(*projected);
    }

private:
    // Passes a success through untouched. On failure it prefixes the layer number and step name,
    // so every error from append names where it arose.
    template <class T>
    Result<T> check(Result<T> result, std::string_view step) const {
        if (!result) {
            return std::unexpected(in_step(std::move(result.error()), layer_, step));
        }
        return result;
    }

    // Splits each row shard into 64-column views for a GEMM's left operand.
    Result<std::vector<BlockPlacement>> views(const std::vector<RowShardPlacement>& shards,
                                              std::string_view step) {
        return check(append_a16_row_shard_views(schedule_, shards, BLOCK_COLUMNS), step);
    }

    // Every GEMM of the block spans all sequence rows, in row blocks of row_block_. Only the inner
    // dimension and the column count vary.
    BlockedGemmConfig gemm_config(std::uint16_t inner, std::uint16_t columns) const {
        return BlockedGemmConfig{.rows = config_.sequence,
                                 .inner_dimension = inner,
                                 .columns = columns,
                                 .block_dimension = BLOCK_COLUMNS,
                                 .inner_block_dimension = BLOCK_COLUMNS,
                                 .row_block_dimension = row_block_,
                                 .tile_count = config_.tile_count,
                                 .data_base = config_.data_base,
                                 .data_limit = config_.data_limit,
                                 .data_type = config_.weights,
                                 .retain_profile_metadata = config_.retain_profile_metadata};
    }

    // Appends the GEMM of `left` and its bias add; returns the C16 output blocks.
    Result<std::vector<BlockPlacement>> gemm(const std::vector<BlockPlacement>& left,
                                             std::uint16_t inner, std::uint16_t columns,
                                             std::vector<BlockPlacement>& weights,
                                             std::vector<BlockPlacement>& bias,
                                             std::string_view step) {
        // Appends the GEMM and then a bias add on its output. The weight and bias placements are
        // written to the caller's slots only after both succeed, so on failure those slots are
        // left unchanged.
        auto appended = check(append_blocked_gemm_f16_with_a16_blocks_in_arenas(
                                  schedule_, left, gemm_config(inner, columns),
                                  config_.resident_arenas),
                              step);
        if (!appended) {
            return std::unexpected(std::move(appended.error()));
        }
        auto biases =
            check(append_bias_f16_c16_in_arenas(schedule_, appended->output, config_.resident_arenas),
                  step);
        if (!biases) {
            return std::unexpected(std::move(biases.error()));
        }
        // appended->right holds the weight placements the GEMM created for its right operand.
        weights = std::move(appended->right);
        bias = std::move(*biases);
        return std::move(appended->output);
    }

    // Gathers C16 output blocks into A16 row shards, then ends the blocks. No step after the
    // gather reads them.
    Result<std::vector<RowShardPlacement>> gather(const std::vector<BlockPlacement>& blocks,
                                                  std::string_view step) {
        auto shards = check(append_c16_to_a16_row_shards(schedule_, blocks, config_.data_base,
                                                         config_.data_limit),
                            step);
        if (!shards) {
            return std::unexpected(std::move(shards.error()));
        }
        if (auto ended = end_blocks(blocks, step); !ended) {
            return std::unexpected(std::move(ended.error()));
        }
        return shards;
    }

    // A hidden × `columns` projection of row-shard views, gathered back into row shards;
    // `last_reader_of` ends after the GEMM has read its views.
    Result<std::vector<RowShardPlacement>> projection(
        const std::vector<BlockPlacement>& left, std::uint16_t columns,
        std::vector<BlockPlacement>& weights, std::vector<BlockPlacement>& bias,
        std::string_view step, const std::vector<RowShardPlacement>& last_reader_of = {}) {
        // Every projection has hidden as its inner dimension.
        auto output = gemm(left, config_.hidden, columns, weights, bias, step);
        if (!output) {
            return std::unexpected(std::move(output.error()));
        }
        // An empty last_reader_of, the default, ends nothing. The query and key projections rely
        // on this.
        if (!last_reader_of.empty()) {
            if (auto ended = end({last_reader_of}, step); !ended) {
                return std::unexpected(std::move(ended.error()));
            }
        }
        return gather(*output, step);
    }

    // Flattens the tensor ids of all given shard groups into one call. That lets one step end
    // several activations at once, as attention does with query, key and value.
    Result<void> end(std::initializer_list<std::reference_wrapper<const std::vector<RowShardPlacement>>>
                         groups,
                     std::string_view step) {
        // Here `tensors` holds only ids; the placements themselves are not changed.
        std::vector<TensorId> tensors;
        for (const auto& group : groups) {
            for (const RowShardPlacement& shard : group.get()) {
                tensors.push_back(shard.tensor);
            }
        }
        return check(end_tensor_lifetimes(schedule_, tensors), step);
    }

    // Same as end, for block placements.
    Result<void> end_blocks(const std::vector<BlockPlacement>& blocks, std::string_view step) {
        std::vector<TensorId> tensors;
        tensors.reserve(blocks.size());
        for (const BlockPlacement& block : blocks) {
            tensors.push_back(block.tensor);
        }
        return check(end_tensor_lifetimes(schedule_, tensors), step);
    }

    Schedule& schedule_;
    const EncoderBlockConfig& config_;
    std::uint16_t row_block_;
    std::size_t layer_;
};

// The caller's input: row block i on tile i at the bottom of the data arena, resident
// until the block's first residual add has read it.
Result<std::vector<RowShardPlacement>> place_input(Schedule& schedule,
                                                   const EncoderBlockConfig& config,
                                                   std::uint16_t row_block) {
    // The input gets as many shards as row blocks of at most row_block rows.
    const std::size_t parts = div_ceil<std::size_t>(config.sequence, row_block);
    std::vector<RowShardPlacement> input;
    input.reserve(parts);
    for (std::size_t i = 0; i < parts; ++i) {
        // Rows are spread evenly, with the first sequence % parts shards one row larger. For
        // sequence 10 and row_block 4: parts 3, base 3, larger 1, giving rows 4, 3, 3 starting at
        // 0, 4, 7.
        const std::size_t base = config.sequence / parts;
        const std::size_t larger = config.sequence % parts;
        const auto row_start = static_cast<std::uint16_t>(i * base + std::min(i, larger));
        const auto rows = static_cast<std::uint16_t>(base + (i < larger ? 1 : 0));
        // Two bytes per F16 element, so the shard size is rows times hidden times 2.
        const std::uint32_t bytes = std::uint32_t{rows} * config.hidden * 2;
        // The sum is widened to 64 bits so a base near the top of the address range cannot wrap
        // past the limit check.
        if (std::uint64_t{config.data_base} + bytes > config.data_limit) {
            return memory_error(
                fmt::format("encoder block 0, input: {}-byte row shard does not fit 0x{:x}..0x{:x}",
                            bytes, config.data_base, config.data_limit));
        }
        // Shard i goes on tile i. plan_encoder_f16 has already checked that there are at least as
        // many tiles as shards.
        const auto tile = static_cast<std::uint16_t>(i);
        input.push_back(RowShardPlacement{.tile = tile,
                                          .row_start = row_start,
                                          .rows = rows,
                                          .columns = config.hidden,
                                          .tensor = TensorId{i},
                                          .address = config.data_base});
        // Input tensors take ids 0 to parts - 1 and are allocated live from the start of the
        // schedule. Every shard sits at data_base on its own tile.
        schedule.allocations.push_back(Allocation{.tensor = TensorId{i},
                                                  .tile = tile,
                                                  .address = config.data_base,
                                                  .size = bytes,
                                                  .live_from = 0,
                                                  .live_until = LIVE_FOREVER,
                                                  .kind = AllocationKind::Home{}});
    }
    return input;
}

}  // namespace

// Validates the config first. A nonzero row_block_dimension is then used as given, clamped to the
// sequence length.
Result<std::uint16_t> choose_encoder_row_block(const EncoderBlockConfig& config) {
    if (auto valid = validate(config); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    const std::uint32_t sequence = config.sequence;
    if (config.row_block_dimension != 0) {
        return std::min<std::uint16_t>(config.row_block_dimension, config.sequence);
    }
    // A gathered shard is staged whole in one exchange window; a left block travels whole.
    const std::uint32_t largest =
        std::min(WINDOW_BYTES / (std::uint32_t{config.hidden} * 2),
                 MAX_TRANSFER_BYTES / (std::uint32_t{BLOCK_COLUMNS} * 2));
    // If even the largest allowed shard is shorter than MIN_GEMM_SHARD_ROWS, no row count is
    // valid.
    if (largest < MIN_GEMM_SHARD_ROWS) {
        return graph_error(fmt::format(
            "encoder block rows per shard cannot be chosen for hidden {}", config.hidden));
    }
    // Starts from the fewest parts the cap allows. It adds parts while there are more tiles than
    // parts, (parts + 1) × heads still fits the tiles, and each part keeps at least 16 rows. For
    // sequence 128, heads 4, 16 tiles and a cap of at least 128, the count grows 1→2→3→4 and stops
    // at 5, since 5 × 4 > 16.
    std::uint32_t parts = div_ceil<std::uint32_t>(sequence, largest);
    const std::uint32_t tiles = config.tile_count;
    while (parts < tiles && std::uint64_t{parts + 1} * config.heads <= tiles &&
           sequence / (parts + 1) >= PREFERRED_MIN_ROWS) {
        ++parts;
    }
    // Parts are recounted from the rounded-up row block, because rounding can lower the count. For
    // sequence 9 and 4 parts, the row block is 3, which gives only 3 parts.
    const std::uint32_t row_block = div_ceil<std::uint32_t>(sequence, parts);
    parts = div_ceil<std::uint32_t>(sequence, row_block);
    // Rejects a split whose shortest even share falls below MIN_GEMM_SHARD_ROWS. A single part is
    // exempt.
    if (sequence / parts < MIN_GEMM_SHARD_ROWS && parts > 1) {
        return graph_error(fmt::format(
            "encoder block rows per shard cannot be chosen for hidden {}", config.hidden));
    }
    return static_cast<std::uint16_t>(row_block);
}

Result<EncoderStackPlan> plan_encoder_f16(const EncoderBlockConfig& config, std::uint16_t layers) {
    // Zero layers is refused before any row block is chosen or input placed.
    if (layers == 0) {
        return graph_error("encoder stack requires at least one layer");
    }
    auto row_block = choose_encoder_row_block(config);
    if (!row_block) {
        return std::unexpected(std::move(row_block.error()));
    }
    // Each row block needs its own tile, because place_input puts shard i on tile i.
    if (div_ceil<std::size_t>(config.sequence, *row_block) > config.tile_count) {
        return graph_error("encoder block requires a tile for every row block");
    }
    EncoderStackPlan plan;
    plan.row_block_dimension = *row_block;
    plan.schedule.tile_count = config.tile_count;
    auto input = place_input(plan.schedule, config, *row_block);
    if (!input) {
        return std::unexpected(std::move(input.error()));
    }
    // plan.input keeps a copy of the input shards. activation takes the original and is replaced
    // by each layer's output in turn.
    plan.input = *input;
    plan.blocks.resize(layers);
    std::vector<RowShardPlacement> activation = std::move(*input);
    // Each layer is built inside the workspace. It is opened on the stack schedule with the
    // current activation, and its schedule is merged back with the count of layers still to
    // follow.
    encoder_detail::StackWorkspace workspace;
    for (std::size_t layer = 0; layer < layers; ++layer) {
        workspace.open(plan.schedule, activation);
        BlockBuilder builder(workspace.schedule(), config, *row_block, layer);
        // Each layer fills its own entry of plan.blocks, which was sized to `layers` beforehand.
        auto output = builder.append(activation, plan.blocks[layer]);
        if (!output) {
            return std::unexpected(std::move(output.error()));
        }
        workspace.merge_into(plan.schedule, layers - 1 - layer);
        activation = std::move(*output);
    }
    // After the loop, the last layer's output shards are the stack's output.
    plan.output = std::move(activation);
    return plan;
}

Result<EncoderBlockPlan> plan_encoder_block_f16(const EncoderBlockConfig& config) {
    // A single block is planned as a one-layer stack. Its only parameter set is blocks.front().
    auto stack = plan_encoder_f16(config, 1);
    if (!stack) {
        return std::unexpected(std::move(stack.error()));
    }
    return EncoderBlockPlan{.schedule = std::move(stack->schedule),
                            .input = std::move(stack->input),
                            .parameters = std::move(stack->blocks.front()),
                            .output = std::move(stack->output),
                            .row_block_dimension = stack->row_block_dimension};
}

}  // namespace tarn

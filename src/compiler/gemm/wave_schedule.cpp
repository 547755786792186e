// The wave schedule: exchange, (expansion,) GEMM per inner block, then evacuation and copy.
#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include <map>
#include <optional>
#include <string>

#include "blocked_gemm_internal.hpp"
#include "compiler/model/format_label.hpp"
#include "compiler/model/fresh_memory.hpp"
#include "gemm_metadata.hpp"
#include "tarn/checked.hpp"
#include "tarn/memory.hpp"

namespace tarn::gemm_detail {

namespace {

// Each kernel command here runs with this many workers, and the copy kernel also gets its word
// count split by it.
constexpr std::uint8_t GEMM_WORKERS = 6;

// One evacuated row chunk of an output block, remembered for the copy phase.
struct EvacuatedChunk {
    // Points into plan_.output, so the copy phase recovers the block's index by pointer
    // subtraction; plan_.output must not be resized while chunks are held.
    const BlockPlacement* output;
    // The chunk's own tensor id, shared by its sender view, its staging copy and its home
    // allocation.
    TensorId tensor;
    // The receiving tile, where the output block is homed and where the copy command runs.
    std::uint16_t tile;
    std::uint16_t row_offset;
    std::uint16_t rows;
    std::uint32_t bytes;
};

using detail::reserve_for_writing;

// Appends one GEMM's waves to plan.schedule: in each wave, wave position i computes one output
// block on tile i through two or three phases per inner block, then one evacuation exchange and
// one copy phase. It holds references only, so it must not outlive the config, geometry and plan
// it was built from.
class WaveEmitter {
  public:
    WaveEmitter(const BlockedGemmConfig& config, const GemmGeometry& geometry,
                BlockedGemmPlan& plan, std::optional<LayerTag> layer)
        : config_(config),
          g_(geometry),
          plan_(plan),
          schedule_(plan.schedule),
          profiling_(config.retain_profile_metadata),
          layer_(layer) {}

    // The phase count per wave is phases_per_inner * inner_grid + 2, for example 3 * 4 + 2 = 14
    // with weight expansion and four inner blocks; the first failing wave ends emission with its
    // error.
    Result<void> emit() {
        const std::size_t tiles = config_.tile_count;
        const std::size_t waves = div_ceil(g_.output_block_count, tiles);
        const std::size_t phases_per_inner = g_.expands_weights ? 3 : 2;
        // One output row is block_dimension * element_bytes bytes, so this is how many whole rows
        // fit one exchange transfer; a count above 65535 is reported as an error instead of being
        // truncated.
        const auto max_transfer_rows = narrow<std::uint16_t>(
            MAX_TRANSFER_BYTES / (std::uint32_t{config_.block_dimension} * g_.element_bytes));
        if (!max_transfer_rows) {
            return graph_error("GEMM evacuation row limit overflow");
        }
        max_transfer_rows_ = *max_transfer_rows;
        // Built before any phase, because expansion, gemm and copy dereference metadata_ whenever
        // profiling_ is set.
        if (profiling_) {
            metadata_.emplace(
                GemmMetadataPlan{.block_dimension = config_.block_dimension,
                                 .inner_block_dimension = config_.inner_block_dimension,
                                 .element_bytes = g_.element_bytes,
                                 .expanded_right_block_bytes = g_.expanded_right_block_bytes,
                                 .tile_count = static_cast<std::uint32_t>(tiles),
                                 .layer = layer_ ? std::optional(layer_->layer) : std::nullopt},
                plan_.output, g_.inner_grid);
        }
        // The most evacuation chunks any output block needs, from the tallest block; for example
        // 100 rows at 64 rows per transfer give 2.
        const std::size_t max_chunks = div_ceil<std::size_t>(g_.maximum_rows, max_transfer_rows_);

        // Everything below is sized up front: the whole-card plans hold hundreds of
        // thousands of allocations, and regrowing them would dominate planning.
        schedule_.phases.reserve(waves * (phases_per_inner * g_.inner_grid + 2));
        // count_allocations divides by max_transfer_rows_, so it has to run after that is set
        // above; the reservation adds to the existing size because allocations already in the plan
        // are kept.
        reserve_for_writing(schedule_.allocations,
                            schedule_.allocations.size() + count_allocations());
        // wave_tiles_ and chunks_ are refilled each wave, so they are sized once for the fullest
        // wave: at most min(tiles, blocks) positions with at most max_chunks chunks each.
        wave_tiles_.reserve(std::min(tiles, g_.output_block_count));
        chunks_.reserve(std::min(tiles, g_.output_block_count) * max_chunks);

        // For example 10 output blocks on 4 tiles give three waves, of 4, 4 and 2 blocks, starting
        // at blocks 0, 4 and 8.
        for (std::size_t wave = 0; wave < waves; ++wave) {
            const std::size_t first = wave * tiles;
            const std::size_t count = std::min(tiles, g_.output_block_count - first);
            if (auto done = emit_wave(wave, first, count); !done) {
                return done;
            }
        }
        return {};
    }

  private:
    // Builds one wave: its accumulators, each inner block's phases, the evacuation, then the copy,
    // appended in that order.
    Result<void> emit_wave(std::size_t wave, std::size_t first, std::size_t count) {
        const std::size_t wave_start = schedule_.phases.size();
        const std::size_t phases_per_inner = g_.expands_weights ? 3 : 2;
        // The accumulator stays allocated through the evacuation phase that reads it: with two
        // inner blocks and no expansion, inner phases are wave_start+0..3, evacuation is +4, copy
        // +5, and accumulator_until is +5.
        const std::size_t accumulator_until = wave_start + phases_per_inner * g_.inner_grid + 1;
        wave_tiles_.clear();
        for (std::size_t wave_tile = 0; wave_tile < count; ++wave_tile) {
            // The wave position is the tile number, so every wave uses tiles 0..count-1 and block
            // first + i always runs on tile i.
            const auto tile = narrow<std::uint16_t>(wave_tile);
            if (!tile) {
                return graph_error("GEMM wave tile overflow");
            }
            wave_tiles_.push_back(*tile);
            const BlockPlacement& output = plan_.output[first + wave_tile];
            // Each accumulator sits at the interleaved base on its tile; lifetimes of successive
            // waves do not overlap, because the next wave starts one phase after
            // accumulator_until.
            add_allocation(schedule_.allocations,
                           TensorId{g_.scratch_tensor_base + first + wave_tile}, *tile,
                           TARN21_INTERLEAVED_MEMORY_BASE, output_bytes(output.rows), wave_start,
                           accumulator_until, AllocationKind::Home{});
        }
        // Inner blocks depend on nothing but their number and the wave, so they are built
        // side by side and appended in order: the schedule is the same as if they were
        // built one after another.
        const std::size_t first_inner_phase = schedule_.phases.size();
        // Each task writes only its own InnerPhases and local right_tensors; wave_tiles_, plan_
        // and metadata_ are only read inside the loop.
        std::vector<InnerPhases> inners(g_.inner_grid);
        tbb::parallel_for(std::size_t{0}, g_.inner_grid, [&](std::size_t inner) {
            InnerPhases& built = inners[inner];
            std::vector<TensorId> right_tensors(count);
            // Phase numbers come from the inner index, not from build order; with expansion, inner
            // 2 gets exchange at first_inner_phase+6, expansion +7 and product +8.
            const std::size_t exchange_phase = first_inner_phase + phases_per_inner * inner;
            built.exchange = operand_exchange(first, count, inner, exchange_phase, right_tensors,
                                              built.allocations);
            if (g_.expands_weights) {
                built.expansion = expansion(wave, first, count, inner, exchange_phase + 1,
                                            right_tensors, built.allocations);
            }
            // The product is the last phase of the group: exchange_phase+1 without expansion, +2
            // with it.
            built.gemm =
                gemm(first, count, inner, exchange_phase + phases_per_inner - 1, right_tensors);
        });
        // Appending in inner order keeps each phase at the index its allocations and op ids were
        // given above.
        for (InnerPhases& built : inners) {
            schedule_.phases.emplace_back(std::move(built.exchange));
            if (built.expansion) {
                schedule_.phases.emplace_back(std::move(*built.expansion));
            }
            schedule_.phases.emplace_back(std::move(built.gemm));
            schedule_.allocations.insert(schedule_.allocations.end(), built.allocations.begin(),
                                         built.allocations.end());
            built = {};  // frees the inner block's allocation list early
        }
        emit_evacuation(first, count);
        emit_copy(wave);
        return {};
    }

    // One inner block's operand exchange, weight expansion (FP8 weights only) and product.
    struct InnerPhases {
        Phase::Exchange exchange;
        std::optional<Phase::Compute> expansion;
        Phase::Compute gemm;
        // The staging and expanded-weight allocations, in the order they are made.
        std::vector<Allocation> allocations;
    };

    // Sets `right_tensors` (one per wave position) to the right operand each product reads.
    [[nodiscard]] Phase::Exchange operand_exchange(std::size_t first, std::size_t count,
                                                   std::size_t inner, std::size_t exchange_phase,
                                                   std::vector<TensorId>& right_tensors,
                                                   std::vector<Allocation>& allocations) const {
        // The left block stays staged until the GEMM phase, past the expansion phase.
        const std::size_t left_until = exchange_phase + 1 + (g_.expands_weights ? 1 : 0);
        // Reserves for at most one left and one right transfer per wave position.
        Phase::Exchange exchange;
        reserve_for_writing(exchange.transfers, 2 * count);
        allocations.reserve(allocations.size() + 2 * count);
        for (std::size_t wave_tile = 0; wave_tile < count; ++wave_tile) {
            const std::uint16_t tile = wave_tiles_[wave_tile];
            const BlockPlacement& output = plan_.output[first + wave_tile];
            // Left blocks are indexed row by row over inner blocks, right blocks inner by inner
            // over block columns.
            const BlockPlacement& left = plan_.left[g_.inner_grid * output.block_row + inner];
            const BlockPlacement& right = plan_.right[g_.column_grid * inner + output.block_column];
            // A block already homed on the computing tile is read in place.
            if (left.tile != tile) {
                // A left block is inner_block_dimension wide and as tall as the output block, so
                // its size follows the output's row count.
                const std::uint32_t bytes =
                    std::uint32_t{config_.inner_block_dimension} * left.rows * g_.element_bytes;
                exchange.transfers.push_back(Transfer{left.tile, tile, left.tensor, bytes});
                // Staging lifetimes end at the index of the phase that reads them: left at the
                // product, which is exchange_phase+1 or +2.
                add_allocation(allocations, left.tensor, tile, GEMM_STAGING_BASE, bytes,
                               exchange_phase, left_until,
                               AllocationKind::ExchangeStaging{exchange_phase});
            }
            if (right.tile != tile) {
                exchange.transfers.push_back(
                    Transfer{right.tile, tile, right.tensor, g_.right_block_bytes});
                // The right block is staged at its own address, so it can share the exchange phase
                // with the left block on the same tile; it ends at exchange_phase+1, where the
                // expansion or the product reads it.
                add_allocation(allocations, right.tensor, tile, g_.right_exchange_address,
                               g_.right_block_bytes, exchange_phase, exchange_phase + 1,
                               AllocationKind::ExchangeStaging{exchange_phase});
            }
            // Set even without a transfer, so the product or the expansion reads the right block's
            // home copy.
            right_tensors[wave_tile] = right.tensor;
        }
        return exchange;
    }

    // Points `right_tensors` at the expanded copies the products read instead.
    [[nodiscard]] Phase::Compute expansion(std::size_t wave, std::size_t first, std::size_t count,
                                           std::size_t inner, std::size_t expansion_phase,
                                           std::vector<TensorId>& right_tensors,
                                           std::vector<Allocation>& allocations) const {
        // One right block's element count; the scale computed below is passed as its byte value
        // widened, so for example -3 becomes 253.
        const std::uint32_t elements =
            std::uint32_t{config_.inner_block_dimension} * config_.block_dimension;
        // The kernel takes the scale's two's-complement byte.
        const std::uint32_t scale = static_cast<std::uint8_t>(config_.data_type.weight_scale());
        Phase::Compute compute{.op = OpId{expansion_phase}, .commands = {}};
        reserve_for_writing(compute.commands, count);
        allocations.reserve(allocations.size() + count);
        for (std::size_t wave_tile = 0; wave_tile < count; ++wave_tile) {
            const std::uint16_t tile = wave_tiles_[wave_tile];
            const TensorId right = right_tensors[wave_tile];
            // Every inner block of a wave reuses this id; its lifetime runs from p to p+2, and the
            // next inner block's expansion starts at p+3, so the two never overlap.
            const TensorId expanded{g_.expanded_right_tensor_base + first + wave_tile};
            // Live through the GEMM phase that reads it: a Home copy is read only while live,
            // and ending it at its reader would leave its bytes free during that very phase.
            add_allocation(allocations, expanded, tile, g_.expanded_right_address,
                           g_.expanded_right_block_bytes, expansion_phase, expansion_phase + 2,
                           AllocationKind::Home{});
            KernelCommand command{.tile = tile,
                                  .output = expanded,
                                  .inputs = {right, right},
                                  .arguments = {elements, scale},
                                  .specialization = {.operation = "expand_f8_f143_to_f16",
                                                     .shape = {},
                                                     .worker_count = GEMM_WORKERS,
                                                     .role = "weight-expansion",
                                                     .alignment = 4},
                                  .metadata = {}};
            // Shape and metadata are filled only when profiling; otherwise they stay empty.
            if (profiling_) {
                command.specialization.shape = {config_.inner_block_dimension,
                                                config_.block_dimension};
                command.metadata = metadata_->expansion(wave, inner);
            }
            compute.commands.push_back(std::move(command));
            // The product of this inner block now reads the expanded copy instead of the exchanged
            // block.
            right_tensors[wave_tile] = expanded;
        }
        return compute;
    }

    // Builds one product command per wave position, each writing into that position's accumulator.
    [[nodiscard]] Phase::Compute gemm(std::size_t first, std::size_t count, std::size_t inner,
                                      std::size_t gemm_phase,
                                      const std::vector<TensorId>& right_tensors) const {
        Phase::Compute compute{.op = OpId{gemm_phase}, .commands = {}};
        reserve_for_writing(compute.commands, count);
        for (std::size_t wave_tile = 0; wave_tile < count; ++wave_tile) {
            const BlockPlacement& output = plan_.output[first + wave_tile];
            // The same left block lookup as in the exchange, so the product reads the staged or
            // home left block chosen there.
            const BlockPlacement& left = plan_.left[g_.inner_grid * output.block_row + inner];
            // The first inner block initializes the accumulator; there is no zeroing step.
            KernelCommand command{
                .tile = wave_tiles_[wave_tile],
                .output = TensorId{g_.scratch_tensor_base + first + wave_tile},
                .inputs = {left.tensor, right_tensors[wave_tile]},
                .arguments = {},
                .specialization = {.operation = config_.data_type.kernel_operation(
                                       inner == 0, output.rows == g_.base_rows),
                                   .shape = {},
                                   .worker_count = GEMM_WORKERS,
                                   .role = "blocked-gemm",
                                   .alignment = 32},
                .metadata = {}};
            if (profiling_) {
                command.specialization.shape = {output.rows, config_.inner_block_dimension,
                                                config_.block_dimension};
                // Metadata is keyed by the global output block index, not by the wave position.
                command.metadata = metadata_->product(first + wave_tile, inner);
            }
            compute.commands.push_back(std::move(command));
        }
        return compute;
    }

    // Sends each accumulator back to its output block's tile in row chunks and records those
    // chunks for the copy phase.
    void emit_evacuation(std::size_t first, std::size_t count) {
        const std::size_t evacuation_phase = schedule_.phases.size();
        const std::uint32_t row_bytes = std::uint32_t{config_.block_dimension} * g_.element_bytes;
        Phase::Exchange exchange;
        // chunks_.capacity() was reserved in emit for the fullest wave, so it bounds this wave's
        // transfer count.
        reserve_for_writing(exchange.transfers, chunks_.capacity());
        // Clearing drops the previous wave's chunks, which its copy phase has already used, and
        // keeps the capacity.
        chunks_.clear();
        for (std::size_t wave_tile = 0; wave_tile < count; ++wave_tile) {
            const std::size_t output_index = first + wave_tile;
            const std::uint16_t tile = wave_tiles_[wave_tile];
            const BlockPlacement& output = plan_.output[output_index];
            std::size_t chunk_index = 0;
            // Output blocks are stored row by row, so a run of rows is one contiguous range
            // both in the accumulator and in the output block. No address can wrap: the
            // accumulator ends below 0x88000 and the output block within its checked range.
            for (std::uint16_t row_offset = 0; row_offset < output.rows; ++chunk_index) {
                // For example 100 rows at 64 rows per transfer give chunks of 64 rows at offset 0
                // and 36 rows at offset 64.
                const auto rows = static_cast<std::uint16_t>(
                    std::min<std::uint32_t>(max_transfer_rows_, output.rows - row_offset));
                const std::uint32_t byte_offset = row_offset * row_bytes;
                const std::uint32_t bytes = rows * row_bytes;
                // Ids are spaced two per output block, so ids stay distinct only while each block
                // needs at most two chunks, that is at most twice max_transfer_rows_ rows.
                const TensorId tensor{g_.evacuation_tensor_base + 2 * output_index + chunk_index};
                // The sender view has an empty lifetime: it only tells the fabric where the
                // chunk lies; the accumulator allocation owns those bytes.
                add_allocation(schedule_.allocations, tensor, tile,
                               TARN21_INTERLEAVED_MEMORY_BASE + byte_offset, bytes,
                               evacuation_phase, evacuation_phase, AllocationKind::Home{});
                // The receiving tile's staging copy ends at evacuation_phase+1, the copy phase
                // that reads it.
                add_allocation(schedule_.allocations, tensor, output.tile,
                               GEMM_STAGING_BASE + byte_offset, bytes, evacuation_phase,
                               evacuation_phase + 1,
                               AllocationKind::ExchangeStaging{evacuation_phase});
                // The chunk's final place in the output block, live from the copy phase on.
                add_allocation(schedule_.allocations, tensor, output.tile,
                               output.address + byte_offset, bytes, evacuation_phase + 1,
                               LIVE_FOREVER, AllocationKind::Home{});
                // One transfer per chunk, from the computing tile to the output block's tile.
                exchange.transfers.push_back(Transfer{tile, output.tile, tensor, bytes});
                chunks_.push_back(
                    EvacuatedChunk{&output, tensor, output.tile, row_offset, rows, bytes});
                // Cannot overflow: rows never exceeds output.rows - row_offset.
                row_offset = static_cast<std::uint16_t>(row_offset + rows);
            }
        }
        schedule_.phases.emplace_back(std::move(exchange));
    }

    // Adds one copy command per evacuated chunk of the wave just evacuated.
    void emit_copy(std::size_t wave) {
        const std::size_t copy_phase = schedule_.phases.size();
        Phase::Compute compute{.op = OpId{copy_phase}, .commands = {}};
        reserve_for_writing(compute.commands, chunks_.size());
        for (const EvacuatedChunk& chunk : chunks_) {
            // The copy works in 8-byte units: a 4096-byte chunk is 512 units, 85 per worker with 2
            // left over.
            const std::uint32_t units = chunk.bytes / 8;
            const std::size_t row_end = std::size_t{chunk.row_offset} + chunk.rows;
            // Input and output name the same tensor: in this phase its staging allocation ends and
            // its home allocation starts, both on the output tile.
            KernelCommand command{.tile = chunk.tile,
                                  .output = chunk.tensor,
                                  .inputs = {chunk.tensor, chunk.tensor},
                                  .arguments = {units, units / GEMM_WORKERS, units % GEMM_WORKERS},
                                  .specialization = {.operation = "copy_u64",
                                                     .shape = {},
                                                     .worker_count = GEMM_WORKERS,
                                                     .role = "gemm-output",
                                                     .alignment = 8},
                                  .metadata = {}};
            if (profiling_) {
                command.specialization.shape = {units};
                // Labels look like "output-wave-2-rows-64..100", with an exclusive row end.
                command.specialization.role = detail::format_label("output-wave-{}-rows-{}..{}",
                                                                   wave, chunk.row_offset, row_end);
                // The chunk's pointer minus the start of plan_.output gives the global output
                // block index the metadata wants.
                command.metadata =
                    metadata_->copy(static_cast<std::size_t>(chunk.output - plan_.output.data()),
                                    chunk.row_offset, chunk.rows);
            }
            compute.commands.push_back(std::move(command));
        }
        schedule_.phases.emplace_back(std::move(compute));
    }

    // Returns how many allocations the waves add, exactly, counting the stagings as
    // emit_operand_exchange makes them: the allocation list is the plan's largest array,
    // prepared for writing in full, and a bound per output block overshoots it by about
    // two fifths on the whole card.
    [[nodiscard]] std::size_t count_allocations() const {
        // Uses index % tiles as the computing tile, matching the tile emit_wave gives each output
        // block.
        const std::size_t tiles = config_.tile_count;
        std::size_t count = 0;
        for (std::size_t index = 0; index < g_.output_block_count; ++index) {
            const BlockPlacement& output = plan_.output[index];
            const std::size_t tile = index % tiles;
            // One accumulator plus three allocations per evacuation chunk; a 100-row block at 64
            // rows per transfer adds 1 + 3 * 2 = 7.
            count += 1 + 3 * div_ceil<std::size_t>(output.rows, max_transfer_rows_);
            for (std::size_t inner = 0; inner < g_.inner_grid; ++inner) {
                const BlockPlacement& left = plan_.left[g_.inner_grid * output.block_row + inner];
                const BlockPlacement& right =
                    plan_.right[g_.column_grid * inner + output.block_column];
                // A staging allocation for each operand homed off the computing tile, and an
                // expanded copy per inner block when expanding.
                count += std::size_t{left.tile != tile} + std::size_t{right.tile != tile} +
                         std::size_t{g_.expands_weights};
            }
        }
        return count;
    }

    // Returns the bytes of an output block (and its accumulator) of `rows` rows.
    [[nodiscard]] std::uint32_t output_bytes(std::uint16_t rows) const {
        // For example 128 columns of 64 rows of 4-byte elements take 32768 bytes.
        return std::uint32_t{config_.block_dimension} * rows * g_.element_bytes;
    }

    // Appends one allocation record; the static helper also serves the per-inner lists built in
    // parallel.
    static void add_allocation(std::vector<Allocation>& allocations, TensorId tensor,
                               std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                               std::size_t live_from, std::size_t live_until, AllocationKind kind) {
        allocations.push_back(Allocation{.tensor = tensor,
                                         .tile = tile,
                                         .address = address,
                                         .size = size,
                                         .live_from = live_from,
                                         .live_until = live_until,
                                         .kind = kind});
    }

    const BlockedGemmConfig& config_;
    const GemmGeometry& g_;
    BlockedGemmPlan& plan_;
    // The same schedule as plan_.schedule, so phases and allocations are appended to the plan in
    // place.
    Schedule& schedule_;
    bool profiling_;
    std::optional<LayerTag> layer_;
    // Made when profiling: the source of every command's metadata.
    std::optional<GemmMetadata> metadata_;
    // Set at the start of emit; chunk sizes and the allocation count both depend on it.
    std::uint16_t max_transfer_rows_{};
    // Per wave position: the tile number.
    std::vector<std::uint16_t> wave_tiles_;
    // The current wave's chunks, filled by emit_evacuation and consumed by emit_copy.
    std::vector<EvacuatedChunk> chunks_;
};

}  // namespace

// Phase numbers continue from the schedule's existing phase count, so the waves follow whatever
// the plan already holds.
Result<void> append_gemm_waves(const BlockedGemmConfig& config, const GemmGeometry& geometry,
                               BlockedGemmPlan& plan, std::optional<LayerTag> layer) {
    return WaveEmitter(config, geometry, plan, layer).emit();
}

}  // namespace tarn::gemm_detail

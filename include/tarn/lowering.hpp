// Lowering: from a Schedule to what the tiles execute.
//
// AllocationIndex answers "which allocations does tensor t have on tile x" with one binary
// search inside that tile's allocations, and resolves the two address rules
// of the lowering: where a tensor lives on a tile (its Home copy) and where a compute
// command reads an input (a staging copy received by an earlier exchange while it is
// live, else the Home copy). Schedule::lower_exchanges turns every exchange phase into one
// epoch of timed per-tile instruction streams (LoweredExchangePhase);
// Schedule::lower_tile_programs gives every tile its ordered steps (LoweredTileProgram);
// Schedule::lower gives both from one pass over the exchanges (LoweredSchedule).
// Both are deterministic: lowering one schedule twice gives equal results. Exchange streams
// and commands in tile programs are shared immutable values the programs' storage owns;
// every idle tile points at one inactive row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/exchange/plans.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/graph.hpp"
#include "tarn/schedule.hpp"

namespace tarn {

// Marks the end of an allocation chain and an exhausted cursor.
inline constexpr std::size_t NO_ALLOCATION = static_cast<std::size_t>(-1);

// One tensor on one tile: the key of every lookup of the lowering.
struct TensorLocation {
    TensorId tensor;
    std::uint16_t tile{};
    bool operator==(const TensorLocation&) const = default;
};

struct TensorLocationHash {
    // Returns a well-mixed hash: tensor numbers and tiles are both small and dense.
    std::size_t operator()(const TensorLocation& location) const noexcept;
};

// A cheap copyable cursor over the allocations of one tensor on one tile, in list order.
class AllocationCandidates {
  public:
    // Walks `positions` (ascending list positions into `allocations`).
    AllocationCandidates(std::span<const Allocation> allocations,
                         std::span<const std::size_t> positions) noexcept
        : allocations_(allocations), positions_(positions) {}

    // Returns the next allocation (a pointer into the schedule's list), or nullptr when
    // the chain is exhausted.
    const Allocation* next() noexcept;
    // Returns the list position of the allocation next() would yield, or NO_ALLOCATION.
    [[nodiscard]] std::size_t current() const noexcept {
        return positions_.empty() ? NO_ALLOCATION : positions_.front();
    }

  private:
    std::span<const Allocation> allocations_;
    std::span<const std::size_t> positions_;
};

// Groups a schedule's allocation list by (tensor, tile), each group in list order. It
// borrows the list: the index must not outlive the schedule, nor see it modified.
//
// The groups lie tensor by tensor, sorted by tile within a tensor, in flat arrays: a
// lookup goes straight to its tensor's few entries (tensor numbers are dense in planned
// schedules) and searches their tiles. The commands of one phase on many tiles tend to read
// the same tensors, so their lookups share entries already in cache, where a search of
// each tile's own list would miss the cache on every tile.
class AllocationIndex {
  public:
    explicit AllocationIndex(std::span<const Allocation> allocations);

    // Returns a cursor over the allocations of `tensor` on `tile`, in increasing position.
    [[nodiscard]] AllocationCandidates at(TensorId tensor, std::uint16_t tile) const noexcept;
    // Returns the address of the first Home allocation of `tensor` on `tile`, or Memory
    // "missing home allocation for tensor {} on tile {}".
    [[nodiscard]] Result<std::uint32_t> home_address(TensorId tensor, std::uint16_t tile) const;
    // Returns the address a compute command in `compute_phase` reads `tensor` from: the first
    // staging allocation with live_from < compute_phase <= live_until, else home_address.
    [[nodiscard]] Result<std::uint32_t> compute_input_address(TensorId tensor, std::uint16_t tile,
                                                              std::size_t compute_phase) const;
    // Returns true when `tensor` has a Home allocation on `tile`.
    [[nodiscard]] bool has_home(TensorId tensor, std::uint16_t tile) const noexcept;
    // Returns the indexed allocation list.
    [[nodiscard]] std::span<const Allocation> allocations() const noexcept { return allocations_; }

  private:
    // Returns the slot of `tensor`, or NO_SLOT when it has no allocation.
    [[nodiscard]] std::size_t slot_of(TensorId tensor) const noexcept;
    static constexpr std::size_t NO_SLOT = static_cast<std::size_t>(-1);

    std::span<const Allocation> allocations_;
    // Sparse tensor numbers only: the distinct tensors, ascending; slot i is tensors_[i].
    // Empty when the numbers are dense, and a tensor's slot is its number.
    std::vector<std::size_t> tensors_;
    // Slot s's entries are [slot_begin_[s], slot_begin_[s + 1]) of tiles_ and positions_,
    // sorted by (tile, position).
    std::vector<std::size_t> slot_begin_;
    std::vector<std::uint16_t> tiles_;
    std::vector<std::size_t> positions_;
};

// Whether a lowered group's rows carry absolute SRAM addresses; lowering emits Absolute.
enum class ExchangeAddressing : std::uint8_t { Relative = 0, Absolute = 1 };

struct ExchangeCost {
    // Epochs launched: 0 or 1 per phase.
    std::uint32_t launches{};
    // The epoch's horizon: the cycles every tile's stream lasts.
    std::uint64_t estimated_cycles{};
    // Sum over groups of the words one send moves.
    std::uint64_t payload_words{};
    bool operator==(const ExchangeCost&) const = default;
};

// One send: one source, one tensor, the same bytes to every destination.
struct LoweredExchangeGroup {
    std::uint16_t source_tile{};
    // Ascending, no repeats.
    std::vector<std::uint16_t> destination_tiles;
    TensorId tensor;
    std::uint32_t bytes{};
    ExchangeAddressing addressing{ExchangeAddressing::Absolute};
    // The sender's patched row.
    exchange::Row sender{};
    // One patched row per destination, in destination_tiles order.
    std::vector<exchange::Row> receivers;
    // The time slot of the epoch the group runs in, 0 upward; groups of one slot share no
    // tile.
    std::size_t slot{};
    bool operator==(const LoweredExchangeGroup&) const = default;
};

// What a tile with no part in an exchange epoch executes: enter, wait one cycle, return.
inline constexpr exchange::Row INACTIVE_EXCHANGE_ROW{0x40C00000, 0x41800001, 0x43A00000, 0, 0,
                                                     0,          0,          0,          0};

// A tile's finished stream as a program step names it: one pointer to the stream's length
// word, which its words follow. An epoch keeps all its streams that way, end to end in one
// block (see TileStreamsBuilder), so a whole-card lowering allocates one block per epoch
// rather than one per stream. A view is valid while that block lives. Equality compares
// the words, not where they are.
class StreamView {
  public:
    StreamView() = default;
    // Views the stream whose length word `counted` points at; null views none.
    explicit StreamView(const std::uint32_t* counted) noexcept : counted_(counted) {}

    // Returns the words, empty when the view has none.
    [[nodiscard]] std::span<const std::uint32_t> span() const noexcept {
        return counted_ == nullptr ? std::span<const std::uint32_t>{}
                                   : std::span<const std::uint32_t>(counted_ + 1, *counted_);
    }
    explicit operator bool() const noexcept { return counted_ != nullptr; }
    // Returns the length word the view starts at (null when it views none).
    [[nodiscard]] const std::uint32_t* counted() const noexcept { return counted_; }
    // Returns true when both view the very same stream, not merely equal words.
    [[nodiscard]] bool same_stream(const StreamView& other) const noexcept {
        return counted_ == other.counted_;
    }
    bool operator==(const StreamView& other) const;

  private:
    const std::uint32_t* counted_{};
};

// Returns a view of INACTIVE_EXCHANGE_ROW, the one every idle step points at; it lives as
// long as the process.
[[nodiscard]] StreamView shared_inactive_exchange_row();

// The finished stream of one tile for one epoch, viewing the epoch's stream block.
struct TileStream {
    std::uint16_t tile{};
    StreamView words;
    bool operator==(const TileStream&) const = default;
};

struct LoweredExchangeEpoch {
    // In encoding order: slot by slot, and within a slot in group order.
    std::vector<LoweredExchangeGroup> groups;
    // One finished stream per participating tile, ascending by tile; every stream lasts
    // cost.estimated_cycles. A sorted array rather than a map: an epoch is written once,
    // in tile order, and read by walking it beside the tile programs.
    std::vector<TileStream> tile_rows;
    ExchangeCost cost;
    // Holds the words of every stream of tile_rows; copies of the epoch and the tile
    // programs share it. TileStreamsBuilder fills both.
    std::shared_ptr<const std::vector<std::uint32_t>> stream_block;

    // Returns the tile's stream, or an empty view when it has none.
    [[nodiscard]] StreamView find_row(std::uint16_t tile) const;
    // Returns a copy of the tile's stream, or INACTIVE_EXCHANGE_ROW when it has none.
    [[nodiscard]] std::vector<std::uint32_t> row_for(std::uint16_t tile) const;
    // Returns the number of time slots the groups run in (0 without groups).
    [[nodiscard]] std::size_t slot_count() const {
        return groups.empty() ? 0 : groups.back().slot + 1;
    }
    // Compares groups, streams (by their words) and costs, not where the words are kept.
    bool operator==(const LoweredExchangeEpoch& other) const {
        return groups == other.groups && tile_rows == other.tile_rows && cost == other.cost;
    }
};

// Lays the streams of one epoch end to end in one block, each after its length word.
class TileStreamsBuilder {
  public:
    // Makes room for `streams` streams of `words` words in all.
    void reserve(std::size_t streams, std::size_t words);
    // Appends the stream of `tile`. Returns Graph "exchange streams are not in ascending
    // tile order" unless `tile` is above every tile appended before, or "exchange stream is
    // too long" when its length does not fit a word; nothing is appended then.
    [[nodiscard]] Result<void> append(std::uint16_t tile, std::span<const std::uint32_t> words);
    // Sets the epoch's stream_block and tile_rows to the streams appended; the builder is
    // empty again.
    void finish_into(LoweredExchangeEpoch& epoch);

  private:
    std::vector<std::uint32_t> block_;
    // Per stream, its tile and the place of its length word in block_.
    std::vector<std::pair<std::uint16_t, std::size_t>> starts_;
};

struct LoweredExchangePhase {
    // Index of the exchange phase in Schedule::phases.
    std::size_t phase{};
    // Empty when the phase has no transfers, else exactly one epoch.
    std::vector<LoweredExchangeEpoch> epochs;
    // The epoch's cost, all zero without one.
    ExchangeCost cost;
    bool operator==(const LoweredExchangePhase&) const = default;
};

// A lowered command's kernel selection, shared by the commands of one compute phase that
// select the same kernel: a whole-card lowering resolves millions of commands over a few
// distinct selections, and a copy in each would be a third of the command's size and a
// heap block for its shape. Never null; compares by value.
class SharedSpecialization {
  public:
    // The empty selection.
    SharedSpecialization();
    explicit SharedSpecialization(SpecializationKey key);
    // Shares `key`, which may point into a larger block that it keeps alive (a lowering
    // keeps a compute phase's distinct selections in one block); null is the empty one.
    explicit SharedSpecialization(std::shared_ptr<const SpecializationKey> key);

    const SpecializationKey& operator*() const noexcept { return *key_; }
    const SpecializationKey* operator->() const noexcept { return key_.get(); }
    // Returns true when both hold the very same key, not merely equal ones.
    [[nodiscard]] bool shares(const SharedSpecialization& other) const noexcept {
        return key_ == other.key_;
    }
    bool operator==(const SharedSpecialization& other) const {
        return key_ == other.key_ || *key_ == *other.key_;
    }

  private:
    std::shared_ptr<const SpecializationKey> key_;
};

// One kernel command of a tile with every operand resolved to an SRAM address.
struct LoweredComputeCommand {
    OpId op;
    std::size_t phase{};
    TensorId output;
    InlineVector<TensorId, 2> inputs;
    std::uint32_t output_address{};
    // One per input, same order.
    InlineVector<std::uint32_t, 2> input_addresses;
    InlineVector<std::uint32_t, 3> arguments;
    SharedSpecialization specialization;
    CommandMetadata metadata;
    bool operator==(const LoweredComputeCommand&) const = default;
};

// One step of a tile program. Steps point at streams and commands their program's storage
// keeps alive, shared with every other program of the lowering, so that a whole-card
// lowering's tens of millions of steps are two words each and copy without touching a
// reference count. A step read after its program (and every copy of it) is gone dangles,
// like an iterator. Equality compares what the steps point at.
class LoweredTileStep {
  public:
    // The tile's stream for epoch `epoch` of exchange phase `phase`.
    struct Exchange {
        std::uint32_t phase{};
        std::uint16_t epoch{};
        StreamView row;
        bool operator==(const Exchange&) const = default;
    };
    struct Compute {
        const LoweredComputeCommand* command{};
        bool operator==(const Compute& other) const;
    };
    // The tile has no command in compute phase `phase` of operation `op`.
    struct IdleCompute {
        OpId op;
        std::uint32_t phase{};
        bool operator==(const IdleCompute&) const = default;
    };

    LoweredTileStep(Exchange step) noexcept  // NOLINT(google-explicit-constructor)
        : head_(kind_bits(Kind::Exchange) | std::uint64_t{step.epoch} << 32U | step.phase),
          body_(reinterpret_cast<std::uintptr_t>(step.row.counted())) {}
    LoweredTileStep(Compute step) noexcept  // NOLINT(google-explicit-constructor)
        : head_(kind_bits(Kind::Compute)), body_(reinterpret_cast<std::uintptr_t>(step.command)) {}
    LoweredTileStep(IdleCompute step) noexcept  // NOLINT(google-explicit-constructor)
        : head_(kind_bits(Kind::IdleCompute) | step.phase), body_(step.op.value) {}

    // Each returns the step when it is of that kind, else nullopt.
    [[nodiscard]] std::optional<Exchange> exchange() const noexcept {
        if (kind() != Kind::Exchange) {
            return std::nullopt;
        }
        return Exchange{static_cast<std::uint32_t>(head_), static_cast<std::uint16_t>(head_ >> 32U),
                        StreamView(reinterpret_cast<const std::uint32_t*>(body_))};
    }
    [[nodiscard]] std::optional<Compute> compute() const noexcept {
        if (kind() != Kind::Compute) {
            return std::nullopt;
        }
        return Compute{reinterpret_cast<const LoweredComputeCommand*>(body_)};
    }
    [[nodiscard]] std::optional<IdleCompute> idle_compute() const noexcept {
        if (kind() != Kind::IdleCompute) {
            return std::nullopt;
        }
        return IdleCompute{OpId{static_cast<std::size_t>(body_)},
                           static_cast<std::uint32_t>(head_)};
    }

    bool operator==(const LoweredTileStep& other) const;

  private:
    enum class Kind : std::uint8_t { Exchange = 0, Compute = 1, IdleCompute = 2 };
    static constexpr unsigned KIND_SHIFT = 62;
    static constexpr std::uint64_t kind_bits(Kind kind) noexcept {
        return std::uint64_t{static_cast<std::uint8_t>(kind)} << KIND_SHIFT;
    }
    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(head_ >> KIND_SHIFT); }

    // The kind in the top two bits, below them the phase (and an exchange's epoch above
    // bit 32); every field is at most 32 bits wide, so each is kept exactly.
    std::uint64_t head_{};
    // The stream's length word, the command, or the operation.
    std::uint64_t body_{};
};

// What the steps of a lowering's programs point at: the exchange streams and resolved
// commands, held by their owners, plus whatever an earlier storage held.
struct LoweredProgramStorage {
    std::shared_ptr<const LoweredProgramStorage> base;
    std::vector<std::shared_ptr<const void>> owners;
};

// Returns a storage holding `base` and `owners`: programs whose steps were rewritten to
// point into new rows or commands take it in place of their old one.
[[nodiscard]] std::shared_ptr<const LoweredProgramStorage> extend_storage(
    std::shared_ptr<const LoweredProgramStorage> base,
    std::vector<std::shared_ptr<const void>> owners);

struct LoweredTileProgram {
    std::uint16_t tile{};
    // In phase order.
    std::vector<LoweredTileStep> steps;
    // Keeps alive what the steps point at; copies of a program share it.
    std::shared_ptr<const LoweredProgramStorage> storage;
    // Compares tiles and what the steps point at, not where the storage is.
    bool operator==(const LoweredTileProgram& other) const {
        return tile == other.tile && steps == other.steps;
    }
};

// Both lowerings of one schedule. The programs' exchange steps point at the streams of
// `exchange_phases`, which were lowered once for both.
struct LoweredSchedule {
    std::vector<LoweredExchangePhase> exchange_phases;
    std::vector<LoweredTileProgram> tile_programs;
    bool operator==(const LoweredSchedule&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TensorLocation& location);
std::ostream& operator<<(std::ostream& out, ExchangeAddressing addressing);
std::ostream& operator<<(std::ostream& out, const ExchangeCost& cost);
std::ostream& operator<<(std::ostream& out, const LoweredExchangeGroup& group);
std::ostream& operator<<(std::ostream& out, const TileStream& stream);
std::ostream& operator<<(std::ostream& out, const LoweredExchangeEpoch& epoch);
std::ostream& operator<<(std::ostream& out, const LoweredExchangePhase& phase);
std::ostream& operator<<(std::ostream& out, const LoweredComputeCommand& command);
std::ostream& operator<<(std::ostream& out, const LoweredTileStep& step);
std::ostream& operator<<(std::ostream& out, const LoweredTileProgram& program);

}  // namespace tarn

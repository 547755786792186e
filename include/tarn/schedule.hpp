// The schedule: the one result format of the graph compiler and every kernel planner.
//
// A Schedule is a bulk-synchronous program for `tile_count` tiles: phases executed in
// order (compute phases with one kernel command per participating tile, exchange phases
// with tile-to-tile copies) and the SRAM allocations that hold every tensor's bytes on
// every tile, each live during a half-open range of phases. Phases carry no addresses;
// lowering finds them by looking up the allocation live in the phase. All records compare
// by deep, order-sensitive equality, which is what makes repeatable planning observable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarn/command_metadata.hpp"
#include "tarn/error.hpp"
#include "tarn/graph.hpp"
#include "tarn/inline_vector.hpp"
#include "tarn/label.hpp"

namespace tarn {

namespace exchange {
class Topology;
}  // namespace exchange
class AllocationIndex;
struct LoweredExchangePhase;
struct LoweredSchedule;
struct LoweredTileProgram;

// The `live_until` of storage that never ends. (0, LIVE_FOREVER) is resident for the whole
// program; composition leaves exactly such allocations unshifted.
inline constexpr std::size_t LIVE_FOREVER = std::numeric_limits<std::size_t>::max();

enum class Sharding { Replicated, Rows, Columns, Heads };

struct Layout {
    TensorId tensor;
    std::vector<std::uint16_t> tiles;
    Sharding sharding{Sharding::Replicated};
    std::uint32_t alignment{};
    bool operator==(const Layout&) const = default;
};

struct Transfer {
    std::uint16_t source_tile{};
    std::uint16_t destination_tile{};
    TensorId tensor;
    std::uint32_t bytes{};
    bool operator==(const Transfer&) const = default;
};

struct SpecializationKey {
    Label operation;
    std::vector<std::size_t> shape;
    std::uint8_t worker_count{};
    Label role;
    std::uint32_t alignment{};
    bool operator==(const SpecializationKey&) const = default;
};

struct KernelCommand {
    std::uint16_t tile{};
    TensorId output;
    InlineVector<TensorId, 2> inputs;
    InlineVector<std::uint32_t, 3> arguments;
    SpecializationKey specialization;
    CommandMetadata metadata;
    bool operator==(const KernelCommand&) const = default;
};

struct Phase {
    struct Compute {
        OpId op;
        std::vector<KernelCommand> commands;
        bool operator==(const Compute&) const = default;
    };
    struct Exchange {
        std::vector<Transfer> transfers;
        bool operator==(const Exchange&) const = default;
    };
    using Variant = std::variant<Compute, Exchange>;

    Phase(Compute compute) : value(std::move(compute)) {}     // NOLINT(google-explicit-constructor)
    Phase(Exchange exchange) : value(std::move(exchange)) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] const Compute* compute() const { return std::get_if<Compute>(&value); }
    [[nodiscard]] Compute* compute() { return std::get_if<Compute>(&value); }
    [[nodiscard]] const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
    [[nodiscard]] Exchange* exchange() { return std::get_if<Exchange>(&value); }

    Variant value;
    bool operator==(const Phase&) const = default;
};

struct AllocationKind {
    struct Home {
        bool operator==(const Home&) const = default;
    };
    // A landing buffer on the destination tile, filled during exchange phase `phase`.
    struct ExchangeStaging {
        std::size_t phase{};
        bool operator==(const ExchangeStaging&) const = default;
    };
    using Variant = std::variant<Home, ExchangeStaging>;

    AllocationKind() = default;
    AllocationKind(Home home) : value(home) {}  // NOLINT(google-explicit-constructor)
    AllocationKind(ExchangeStaging staging)     // NOLINT(google-explicit-constructor)
        : value(staging) {}

    [[nodiscard]] bool is_home() const { return std::holds_alternative<Home>(value); }
    [[nodiscard]] const ExchangeStaging* staging() const {
        return std::get_if<ExchangeStaging>(&value);
    }
    [[nodiscard]] ExchangeStaging* staging() { return std::get_if<ExchangeStaging>(&value); }

    Variant value;
    bool operator==(const AllocationKind&) const = default;
};

struct Allocation {
    TensorId tensor;
    std::uint16_t tile{};
    std::uint32_t address{};
    std::uint32_t size{};
    std::size_t live_from{};
    std::size_t live_until{};
    AllocationKind kind;

    // Returns the first byte after the allocation, widened so it cannot wrap.
    [[nodiscard]] std::uint64_t end() const { return std::uint64_t{address} + size; }
    bool operator==(const Allocation&) const = default;
};

struct Schedule {
    std::vector<Layout> layouts;
    std::vector<Phase> phases;
    std::vector<Allocation> allocations;
    std::uint16_t tile_count{};
    std::map<std::uint16_t, std::uint32_t> peak_sram;

    // Returns every exchange phase lowered for `topology`, in phase order (tarn/lowering.hpp).
    // A transfer from or to a tile at or beyond tile_count fails with Graph "exchange
    // transfer tile {} exceeds tile count {}", as a compute command there does.
    [[nodiscard]] Result<std::vector<LoweredExchangePhase>> lower_exchanges(
        const exchange::Topology& topology) const;
    // Returns the same as lower_exchanges, using `index` built over this schedule's allocations.
    [[nodiscard]] Result<std::vector<LoweredExchangePhase>> lower_exchanges_with_index(
        const exchange::Topology& topology, const AllocationIndex& index) const;
    // Returns one program per tile 0 to tile_count - 1, every address resolved (tarn/lowering.hpp).
    [[nodiscard]] Result<std::vector<LoweredTileProgram>> lower_tile_programs(
        const exchange::Topology& topology) const;
    // Returns lower_exchanges and lower_tile_programs together, lowering the exchanges once;
    // it fails where either would, with the same error (tarn/lowering.hpp).
    [[nodiscard]] Result<LoweredSchedule> lower(const exchange::Topology& topology) const;

    bool operator==(const Schedule&) const = default;
};

// Returns true exactly when the half-open ranges [a_start, a_end) and [b_start, b_end)
// share a phase. Empty or inverted ranges overlap nothing: the two crossing comparisons
// alone would call 3..3 and 0..10 overlapping, yet an empty lifetime holds no phase, and
// planners rely on such views (a sender's view of an accumulator) constraining nothing.
constexpr bool lifetimes_overlap(std::size_t a_start, std::size_t a_end, std::size_t b_start,
                                 std::size_t b_end) noexcept {
    return a_start < a_end && b_start < b_end && a_start < b_end && b_start < a_end;
}

// Returns the smallest multiple of `alignment` not below `value` (0 stays 0). Never
// divides by zero and never wraps: alignment 0 or 1 returns `value` unchanged, and when
// the rounded value does not fit in 32 bits the result is 0xffffffff, which is no valid
// SRAM address, so any range starting there fails its caller's bounds check.
constexpr std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment) noexcept {
    if (alignment <= 1) {
        return value;
    }
    std::uint64_t rounded =
        (std::uint64_t{value} + alignment - 1) / alignment * std::uint64_t{alignment};
    return rounded > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(rounded);
}

// Checks the transfers of one exchange phase: no transfer to its own tile or of 0 bytes
// ("invalid exchange transfer"), and no two transfers of one tensor into one destination
// ("multiple sends target one tensor region in an epoch"). The first offender decides.
Result<void> validate_transfers(std::span<const Transfer> transfers);

std::ostream& operator<<(std::ostream& out, const Label& label);
std::ostream& operator<<(std::ostream& out, Sharding sharding);
std::ostream& operator<<(std::ostream& out, const Layout& layout);
std::ostream& operator<<(std::ostream& out, const Transfer& transfer);
std::ostream& operator<<(std::ostream& out, const SpecializationKey& key);
std::ostream& operator<<(std::ostream& out, const KernelCommand& command);
std::ostream& operator<<(std::ostream& out, const Phase& phase);
std::ostream& operator<<(std::ostream& out, const AllocationKind& kind);
std::ostream& operator<<(std::ostream& out, const Allocation& allocation);
std::ostream& operator<<(std::ostream& out, const Schedule& schedule);

}  // namespace tarn

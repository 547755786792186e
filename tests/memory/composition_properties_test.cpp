// Schedules composed stage by stage, every stage's storage placed by the allocators around
// what the schedule so far keeps live, verify clean and lower.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <set>
#include <vector>

#include "tarn/compose.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/lowering.hpp"
#include "tarn/memory.hpp"
#include "tarn/verify.hpp"

namespace tarn {
namespace {

// DATA holds each Home tensor in its 0x4000 bytes; WINDOW, bounded by the exchange window
// constants, holds every staging buffer.
constexpr MemoryArena DATA{0x60000, 0x64000};
constexpr MemoryArena WINDOW{TARN21_EXCHANGE_WINDOW_BASE, TARN21_EXCHANGE_WINDOW_LIMIT};

// A tensor's Home copy on one tile, live until `live_until`.
struct Value {
    TensorId tensor;
    std::uint16_t tile{};
    std::uint32_t size{};
    std::size_t live_until{};
};

// One time in three the lifetime stays open; otherwise it ends 1 to 4 phases after `from`, since
// rapidcheck's inRange excludes its upper bound.
std::size_t gen_until(std::size_t from) {
    return *rc::gen::inRange(0, 3) == 0 ? LIVE_FOREVER
                                        : from + *rc::gen::inRange<std::size_t>(1, 5);
}

// Places `size` bytes on `tile` for [live_from, live_until) around the parent's storage and
// the stage's own (absolute phases), or discards the test case when nothing fits.
std::uint32_t place(const Schedule& parent, const std::vector<Allocation>& stage,
                    std::uint16_t tile, std::uint32_t size, std::size_t live_from,
                    std::size_t live_until, MemoryArena arena) {
    // Both vectors use absolute phases, so the overlap test in the search compares the stage's
    // lifetimes correctly against the parent's.
    std::vector<Allocation> all = parent.allocations;
    all.insert(all.end(), stage.begin(), stage.end());
    auto address = find_free_region_in_arenas(all, tile, size, live_from, live_until,
                                              std::span(&arena, 1), 8, MemoryPlacement::Low);
    // RC_PRE drops the generated case instead of failing it, because a full arena is a limit of
    // the generated sizes and not a composition error.
    RC_PRE(address.has_value());
    return *address;
}

RC_GTEST_PROP(CompositionProperties, StagesPlacedAroundLiveStorageVerifyClean, ()) {
    Schedule parent;
    parent.tile_count = *rc::gen::inRange<std::uint16_t>(2, 8);
    std::size_t next_tensor = 0;
    std::vector<Value> values;
    for (std::uint16_t tile = 0; tile < parent.tile_count; ++tile) {
        // One input per tile, live from phase 0, with a size in steps of 8 from 8 to 504 bytes to
        // match the 8-byte alignment used by place.
        const Value input{TensorId{next_tensor++}, tile,
                          8 * *rc::gen::inRange<std::uint32_t>(1, 64), gen_until(0)};
        const std::uint32_t address =
            place(parent, {}, tile, input.size, 0, input.live_until, DATA);
        parent.allocations.push_back(Allocation{input.tensor, tile, address, input.size, 0,
                                                input.live_until, AllocationKind::Home{}});
        values.push_back(input);
    }

    // Each of the 1 to 4 stages adds two phases: an exchange followed by a compute.
    const auto stages = *rc::gen::inRange(1, 5);
    for (int s = 0; s < stages; ++s) {
        // Built in absolute phases, handed over shifted back to the child's own numbering.
        const std::size_t exchange_phase = parent.phases.size();
        const std::size_t compute_phase = exchange_phase + 1;
        std::vector<Allocation> stage;
        std::vector<Transfer> transfers;
        // Holds (destination, tensor) pairs, so a tile never receives the same tensor twice in one
        // stage.
        std::set<std::pair<std::uint16_t, std::size_t>> received;
        std::vector<std::vector<TensorId>> inputs(parent.tile_count);
        const auto sends = *rc::gen::inRange(0, 6);
        for (int i = 0; i < sends && !values.empty(); ++i) {
            const Value& value = *rc::gen::elementOf(values);
            const auto destination = *rc::gen::inRange<std::uint16_t>(0, parent.tile_count);
            // A send is skipped when the value is already dead at the exchange, when it goes to
            // its own home tile, or when the destination already receives it.
            if (value.live_until <= exchange_phase || destination == value.tile ||
                !received.emplace(destination, value.tensor.value).second) {
                continue;
            }
            transfers.push_back(Transfer{value.tile, destination, value.tensor, value.size});
            // The staging buffer lives only during the exchange phase, [exchange_phase,
            // compute_phase), and is placed in WINDOW around everything else live then.
            const std::uint32_t address = place(parent, stage, destination, value.size,
                                                exchange_phase, compute_phase, WINDOW);
            stage.push_back(Allocation{value.tensor, destination, address, value.size,
                                       exchange_phase, compute_phase,
                                       AllocationKind::ExchangeStaging{exchange_phase}});
            inputs[destination].push_back(value.tensor);
        }
        for (const Value& value : values) {
            // A value still live after the compute phase may also be read on its home tile, one
            // time in three.
            if (value.live_until > compute_phase && *rc::gen::inRange(0, 3) == 0) {
                inputs[value.tile].push_back(value.tensor);
            }
        }
        std::vector<KernelCommand> commands;
        // Each tile with at least one input runs one kernel whose new output lives from the
        // compute phase on.
        for (std::uint16_t tile = 0; tile < parent.tile_count; ++tile) {
            if (inputs[tile].empty()) {
                continue;
            }
            const Value output{TensorId{next_tensor++}, tile,
                               8 * *rc::gen::inRange<std::uint32_t>(1, 64),
                               gen_until(compute_phase)};
            const std::uint32_t address =
                place(parent, stage, tile, output.size, compute_phase, output.live_until, DATA);
            stage.push_back(Allocation{output.tensor, tile, address, output.size, compute_phase,
                                       output.live_until, AllocationKind::Home{}});
            KernelCommand command;
            command.tile = tile;
            command.output = output.tensor;
            command.inputs.assign(inputs[tile].begin(), inputs[tile].end());
            commands.push_back(std::move(command));
            // Added outputs become sources for sends and local reads in later stages.
            values.push_back(output);
        }

        Schedule child;
        child.tile_count = parent.tile_count;
        child.phases.push_back(Phase::Exchange{std::move(transfers)});
        // OpId 1 is in the child's own numbering; append shifts it by the parent's phase count.
        child.phases.push_back(Phase::Compute{OpId{1}, std::move(commands)});
        // Shifting back by exchange_phase undoes the shift that append applies: at exchange_phase
        // 4 a staging buffer [4, 5) is handed over as [0, 1) with staging phase 0, then restored
        // to [4, 5); an open end stays LIVE_FOREVER.
        for (Allocation allocation : stage) {
            allocation.live_from -= exchange_phase;
            if (allocation.live_until != LIVE_FOREVER) {
                allocation.live_until -= exchange_phase;
            }
            if (auto* staging = allocation.kind.staging()) {
                staging->phase -= exchange_phase;
            }
            child.allocations.push_back(allocation);
        }
        RC_ASSERT(append_child_schedule(parent, child).has_value());
    }

    // After all the stages, verification must report no hazards and lowering for the brisa
    // topology must succeed.
    RC_ASSERT(verify_schedule(parent) == std::vector<Hazard>{});
    RC_ASSERT(parent.lower_tile_programs(exchange::Topology::brisa()).has_value());
}

}  // namespace
}  // namespace tarn

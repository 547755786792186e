// Exchange and tile-program lowering of small arbitrary schedules.
//
// Tiles, phases, transfers, commands and allocations are decoded from the bytes with
// numbers kept small, so that transfers find their staging and commands their homes often
// enough to reach the encoder; tiles beyond the schedule, odd sizes, addresses outside the
// exchange window and overlapping lifetimes come up too. Lowering must return an error or
// streams and programs that agree with the schedule, and lowering twice gives the same.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.hpp"
#include "schedule_checks.hpp"
#include "tarn/schedule.hpp"

namespace {

using tarn::fuzz::FuzzInput;

constexpr std::size_t TENSORS = 6;

std::uint16_t tile(FuzzInput& in, std::uint16_t tiles) {
    return in.one_in(32) ? in.next<std::uint16_t>() : in.in_range<std::uint16_t>(0, tiles);
}

std::uint32_t address(FuzzInput& in, bool staging) {
    if (in.one_in(16)) {
        return in.next<std::uint32_t>();
    }
    const std::uint32_t base = staging ? 0x50000 : 0x60000;
    return base + 16 * in.in_range<std::uint32_t>(0, 0x7ff);
}

std::uint32_t bytes(FuzzInput& in) {
    if (in.one_in(16)) {
        return in.next<std::uint32_t>();
    }
    const std::uint32_t words = in.in_range<std::uint32_t>(0, 200);
    return in.one_in(16) ? 4 * words + 2 : 4 * words;
}

std::size_t phase_number(FuzzInput& in, std::size_t phases) {
    return in.one_in(32) ? tarn::LIVE_FOREVER : in.in_range<std::size_t>(0, phases + 1);
}

tarn::Schedule decode(FuzzInput& in) {
    tarn::Schedule schedule;
    schedule.tile_count = in.in_range<std::uint16_t>(0, 8);
    const std::uint16_t tiles = schedule.tile_count;
    const std::size_t phases = in.in_range<std::size_t>(0, 5);
    for (std::size_t p = 0; p < phases; ++p) {
        if (in.boolean()) {
            tarn::Phase::Exchange exchange;
            exchange.transfers.resize(in.in_range<std::size_t>(0, 5));
            for (tarn::Transfer& t : exchange.transfers) {
                t.source_tile = tile(in, tiles);
                t.destination_tile = tile(in, tiles);
                t.tensor = tarn::TensorId{in.in_range<std::size_t>(0, TENSORS)};
                t.bytes = bytes(in);
            }
            schedule.phases.emplace_back(std::move(exchange));
        } else {
            tarn::Phase::Compute compute;
            compute.op = tarn::OpId{in.in_range<std::size_t>(0, 8)};
            compute.commands.resize(in.in_range<std::size_t>(0, 3));
            for (tarn::KernelCommand& command : compute.commands) {
                command.tile = tile(in, tiles);
                command.output = tarn::TensorId{in.in_range<std::size_t>(0, TENSORS)};
                command.inputs.resize(in.in_range<std::size_t>(0, 2));
                for (tarn::TensorId& input : command.inputs) {
                    input = tarn::TensorId{in.in_range<std::size_t>(0, TENSORS)};
                }
                command.specialization.operation = "kernel";
            }
            schedule.phases.emplace_back(std::move(compute));
        }
    }
    schedule.allocations.resize(in.in_range<std::size_t>(0, 12));
    for (tarn::Allocation& a : schedule.allocations) {
        const bool staging = in.boolean();
        a.tensor = tarn::TensorId{in.in_range<std::size_t>(0, TENSORS)};
        a.tile = tile(in, tiles);
        a.address = address(in, staging);
        a.size = bytes(in);
        a.live_from = phase_number(in, phases);
        a.live_until = in.one_in(4) ? tarn::LIVE_FOREVER : phase_number(in, phases);
        if (staging) {
            a.kind = tarn::AllocationKind::ExchangeStaging{phase_number(in, phases)};
        }
    }
    return schedule;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in({data, size});
    const tarn::Schedule schedule = decode(in);
    const tarn::Schedule before = schedule;
    (void)tarn::fuzz::check_lowering(schedule, true);
    FUZZ_CHECK(schedule == before);
    return 0;
}

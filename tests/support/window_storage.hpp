// Parents that keep storage in the exchange window, where every composer stages: their
// storage there must end up untouched, or the composer must refuse.
#pragma once

#include <rapidcheck.h>

#include <cstddef>
#include <cstdint>

#include "tarn/memory.hpp"
#include "tarn/schedule.hpp"

namespace tarn::test_support {

// Adds to `schedule` up to four Home allocations inside the exchange window, on tiles below
// `tiles`, as tensors numbered from `next_tensor` on; returns the next free number. They
// never share bytes (each takes its own 2 KiB slot), and each is resident, ends within the
// schedule's phases, or outlives them by a few phases.
inline std::size_t add_window_storage(Schedule& schedule, std::uint16_t tiles,
                                      std::size_t next_tensor) {
    const std::size_t phases = schedule.phases.size();
    const auto count = *rc::gen::inRange<std::uint32_t>(0, 5);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t slot = 4 * i + *rc::gen::inRange<std::uint32_t>(0, 4);
        std::size_t live_from = 0;
        std::size_t live_until = LIVE_FOREVER;
        const int lifetime = *rc::gen::inRange(0, 3);
        if (lifetime == 1) {
            live_from = *rc::gen::inRange<std::size_t>(0, phases + 1);
            live_until = *rc::gen::inRange<std::size_t>(live_from, phases + 1);
        } else if (lifetime == 2) {
            live_from = *rc::gen::inRange<std::size_t>(0, phases + 1);
            live_until = phases + *rc::gen::inRange<std::size_t>(1, 5);
        }
        schedule.allocations.push_back(
            Allocation{.tensor = TensorId{next_tensor++},
                       .tile = *rc::gen::inRange<std::uint16_t>(0, tiles),
                       .address = TARN21_EXCHANGE_WINDOW_BASE + slot * 0x800,
                       .size = 32 * *rc::gen::inRange<std::uint32_t>(1, 65),
                       .live_from = live_from,
                       .live_until = live_until,
                       .kind = AllocationKind::Home{}});
    }
    return next_tensor;
}

}  // namespace tarn::test_support

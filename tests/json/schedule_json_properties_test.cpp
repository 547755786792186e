// Round trip of arbitrary schedules: every field at every width, the never-ending
// lifetime, empty and odd text, must come back equal and re-export byte for byte.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <limits>
#include <string>

#include "compiler/json/schedule_readers.hpp"
#include "tarn/json.hpp"

namespace tarn {
namespace {

// Any value of T, with the extremes drawn often: those are what a narrow field would lose.
template <class T>
T any() {
    // rapidcheck's inRange leaves out its upper bound, so this draws 0 to 3. Zero and the maximum
    // each come up about a quarter of the time, and an arbitrary value the other half.
    switch (*rc::gen::inRange(0, 4)) {
        case 0:
            return T{0};
        case 1:
            return std::numeric_limits<T>::max();
        default:
            return *rc::gen::arbitrary<T>();
    }
}

// Valid UTF-8 text with the characters JSON must escape; text that is not UTF-8 is written
// with replacements and so is not expected to survive.
std::string text() {
    // Each element is an index from 0 to 7 into the eight pieces. An empty vector yields the empty
    // string, so empty keys, values and labels are covered.
    const auto pieces = *rc::gen::container<std::vector<int>>(rc::gen::inRange(0, 8));
    static const char* const PIECE[] = {"a",  "gemm_f16", "\"",       "\\",
                                        "\n", "\x01",     "\xc3\xa9", "\xf0\x9f\x99\x82"};
    std::string result;
    for (const int piece : pieces) {
        // Pieces are appended whole and are never split, so the multibyte ones stay intact and the
        // text stays within the valid-UTF-8 set this generator promises.
        result += PIECE[piece];
    }
    return result;
}

template <class T, class Make>
std::vector<T> some(int most, Make make) {
    // The size is drawn from 0 to `most` inclusive, hence the +1. For example, most = 3 gives 0,
    // 1, 2 or 3 elements, and each one is then filled by calling `make`.
    std::vector<T> values(static_cast<std::size_t>(*rc::gen::inRange(0, most + 1)));
    for (T& value : values) {
        value = make();
    }
    return values;
}

Schedule any_schedule() {
    Schedule schedule;
    schedule.tile_count = any<std::uint16_t>();
    // Up to three layouts, each with up to four tiles. The sharding comes from casting each of 0
    // to 3 into Sharding.
    schedule.layouts = some<Layout>(3, [] {
        return Layout{.tensor = TensorId{any<std::size_t>()},
                      .tiles = some<std::uint16_t>(4, any<std::uint16_t>),
                      .sharding = static_cast<Sharding>(*rc::gen::inRange(0, 4)),
                      .alignment = any<std::uint32_t>()};
    });
    // Up to four phases are drawn. A coin flip makes each one an exchange, and `continue` then
    // skips the compute push, so every phase is exactly one of the two kinds.
    const int phases = *rc::gen::inRange(0, 5);
    for (int p = 0; p < phases; ++p) {
        if (*rc::gen::arbitrary<bool>()) {
            schedule.phases.push_back(Phase::Exchange{some<Transfer>(3, [] {
                return Transfer{.source_tile = any<std::uint16_t>(),
                                .destination_tile = any<std::uint16_t>(),
                                .tensor = TensorId{any<std::size_t>()},
                                .bytes = any<std::uint32_t>()};
            })});
            continue;
        }
        schedule.phases.push_back(Phase::Compute{
            .op = OpId{any<std::size_t>()},
            .commands = some<KernelCommand>(3, [] {
                // `metadata` is a map, so a key drawn twice by text() keeps only its last value.
                // The command may therefore carry fewer entries than the loop count, which is 0 to
                // 2.
                std::map<std::string, std::string> metadata;
                for (int i = *rc::gen::inRange(0, 3); i > 0; --i) {
                    metadata[text()] = text();
                }
                const auto tile = any<std::uint16_t>();
                const auto output = TensorId{any<std::size_t>()};
                // Inputs and arguments are drawn into vectors first and copied into the command's
                // own container types through iterator ranges.
                const auto inputs = some<TensorId>(3, [] { return TensorId{any<std::size_t>()}; });
                const auto arguments = some<std::uint32_t>(4, any<std::uint32_t>);
                return KernelCommand{
                    .tile = tile,
                    .output = output,
                    .inputs = {inputs.begin(), inputs.end()},
                    .arguments = {arguments.begin(), arguments.end()},
                    .specialization = {.operation = Label(text()),
                                       .shape = some<std::size_t>(3, any<std::size_t>),
                                       .worker_count = any<std::uint8_t>(),
                                       .role = Label(text()),
                                       .alignment = any<std::uint32_t>()},
                    .metadata = CommandMetadata(metadata)};
            })});
    }
    // The kind starts as Home and turns into ExchangeStaging with an arbitrary phase on a coin
    // flip. Both variants are therefore exercised, and the phase is not tied to the schedule's
    // real phase count.
    schedule.allocations = some<Allocation>(5, [] {
        AllocationKind kind = AllocationKind::Home{};
        if (*rc::gen::arbitrary<bool>()) {
            kind = AllocationKind::ExchangeStaging{any<std::size_t>()};
        }
        // live_from and live_until are drawn independently, with no order between them. This
        // checks that export and import only carry values and never validate lifetimes.
        return Allocation{.tensor = TensorId{any<std::size_t>()},
                          .tile = any<std::uint16_t>(),
                          .address = any<std::uint32_t>(),
                          .size = any<std::uint32_t>(),
                          .live_from = any<std::size_t>(),
                          .live_until = any<std::size_t>(),
                          .kind = kind};
    });
    for (int i = *rc::gen::inRange(0, 4); i > 0; --i) {
        // A tile drawn twice overwrites its earlier peak, so the map holds between 0 and 3
        // entries.
        schedule.peak_sram[any<std::uint16_t>()] = any<std::uint32_t>();
    }
    return schedule;
}

RC_GTEST_PROP(ScheduleJsonProperties, EveryScheduleComesBackEqual, ()) {
    const Schedule schedule = any_schedule();
    // One exported text feeds both the import and the byte comparison below.
    const std::string exported = schedule_to_json(schedule);
    const Result<Schedule> imported = schedule_from_json(exported);
    RC_ASSERT(imported.has_value());
    // The third assertion needs the re-export of the imported copy to match the first export byte
    // for byte, not just to parse back equal.
    RC_ASSERT(*imported == schedule);
    RC_ASSERT(schedule_to_json(*imported) == exported);
}

// Import falls back to the checked reader without a word, so only this shows the fast
// reader declining what export writes.
RC_GTEST_PROP(ScheduleJsonProperties, FastReaderReadsEveryExport, ()) {
    // Uses the same generator as above, but calls the fast reader directly. An import could
    // quietly succeed through the checked reader, so it would hide a decline.
    const Schedule schedule = any_schedule();
    const std::optional<Schedule> imported =
        json_detail::read_schedule_fast(schedule_to_json(schedule));
    RC_ASSERT(imported.has_value());
    RC_ASSERT(*imported == schedule);
}

}  // namespace
}  // namespace tarn

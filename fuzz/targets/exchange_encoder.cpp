// The exchange encoder on arbitrary tiles, counts, addresses, offsets and rows.
//
// Every call either fails and leaves its row or builder exactly as it was, or gives rows
// that open with the entry word, close with the return word followed only by zero padding,
// and last the cycles the encoder documents: a point sender max(6, 112 - time_to_mux +
// count), a finalized point receiver 170 + 2 * its physical row + count, a row delayed by
// offset_plan exactly that much longer, a finished stream exactly its horizon.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "fuzz_input.hpp"
#include "tarn/exchange/error.hpp"
#include "tarn/exchange/plans.hpp"
#include "tarn/exchange/program_builder.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/exchange/words.hpp"

namespace {

namespace ex = tarn::exchange;
using ex::Row;
using tarn::fuzz::FuzzInput;

const ex::Topology& brisa() {
    return ex::Topology::brisa();
}

// Returns the cycles of an executable row: entry word first, a return word, zeros after
// it; nullopt when the row is not shaped so or cannot be timed.
std::optional<std::uint32_t> row_cycles(const Row& row) {
    if (row[0] != ex::ENTRY_WORD) {
        return std::nullopt;
    }
    auto ret = std::find(row.begin() + 1, row.end(), ex::RETURN_WORD);
    if (ret == row.end() ||
        !std::all_of(ret + 1, row.end(), [](std::uint32_t w) { return w == 0; })) {
        return std::nullopt;
    }
    auto cycles = ex::plan_event_cycles(std::span<const std::uint32_t>(row.begin(), ret + 1));
    if (!cycles) {
        return std::nullopt;
    }
    return *cycles;
}

std::uint16_t tile(FuzzInput& in) {
    // Mostly real tiles, sometimes just past the card or anywhere.
    if (in.one_in(16)) {
        return in.next<std::uint16_t>();
    }
    return in.in_range<std::uint16_t>(0, 1480);
}

std::uint32_t count(FuzzInput& in) {
    if (in.one_in(16)) {
        return in.next<std::uint32_t>();
    }
    return in.in_range<std::uint32_t>(0, ex::MAX_TRANSFER_WORDS + 4);
}

std::uint32_t address(FuzzInput& in) {
    switch (in.in_range<std::uint8_t>(0, 3)) {
        case 0:
            return in.next<std::uint32_t>();
        case 1:
            return ex::EXCHANGE_WINDOW_BASE - 8 + in.in_range<std::uint32_t>(0, 0x8010);
        default: {
            const std::uint32_t any = in.in_range<std::uint32_t>(0, 0x100000);
            return in.boolean() ? any : any & ~3u;
        }
    }
}

// A word that is usually one of the encoder's own kinds.
std::uint32_t word(FuzzInput& in) {
    switch (in.in_range<std::uint8_t>(0, 8)) {
        case 0:
            return ex::ENTRY_WORD;
        case 1:
            return ex::RETURN_WORD;
        case 2:
            return ex::delay(in.in_range<std::uint32_t>(0, ex::MAX_DELAY_ADVANCE));
        case 3: {
            const std::uint32_t a = in.next<std::uint8_t>();
            const std::uint32_t b = in.boolean() ? 1 : 0;
            return ex::delay_pic(a, b, in.next<std::uint32_t>());
        }
        case 4: {
            const std::uint32_t a = in.next<std::uint16_t>();
            const std::uint32_t b = in.boolean() ? 1 : 0;
            return ex::delay_xpic(a, b, in.next<std::uint16_t>());
        }
        case 5: {
            const std::uint32_t count_minus_one = in.next<std::uint16_t>();
            const std::uint32_t direction = in.in_range<std::uint32_t>(0, 7);
            return ex::send_off(count_minus_one, direction, in.next<std::uint16_t>());
        }
        case 6: {
            const std::uint32_t count_minus_one = in.in_range<std::uint32_t>(0, 70);
            const std::uint32_t direction = in.in_range<std::uint32_t>(0, 9);
            auto send =
                ex::encode_send(count_minus_one, direction, in.in_range<std::uint32_t>(0, 0x40010));
            return send ? *send : 0;
        }
        case 7:
            return 0;
        default:
            return in.next<std::uint32_t>();
    }
}

Row arbitrary_row(FuzzInput& in) {
    Row row{};
    const std::size_t length = in.in_range<std::size_t>(0, ex::ROW_WORDS);
    for (std::size_t i = 0; i < length; ++i) {
        row[i] = word(in);
    }
    return row;
}

// Patches, finalizes and delays `row`, each time checking that a failure changed nothing
// and that a success kept the row executable with the promised length.
void exercise_row(FuzzInput& in, Row row) {
    for (int step = 0; step < 3; ++step) {
        const Row before = row;
        const auto cycles_before = row_cycles(row);
        switch (in.in_range<std::uint8_t>(0, 2)) {
            case 0: {
                if (auto patched = ex::patch_sender_address(row, address(in)); !patched) {
                    FUZZ_CHECK(row == before);
                } else if (cycles_before) {
                    FUZZ_CHECK(row_cycles(row) == cycles_before);
                }
                break;
            }
            case 1: {
                if (auto patched = ex::patch_receiver_address(row, address(in)); !patched) {
                    FUZZ_CHECK(row == before);
                } else if (cycles_before) {
                    FUZZ_CHECK(row_cycles(row) == cycles_before);
                }
                break;
            }
            default: {
                const std::uint32_t offset =
                    in.one_in(8) ? in.next<std::uint32_t>() : in.in_range<std::uint32_t>(0, 600);
                if (auto delayed = ex::offset_plan(row, offset); !delayed) {
                    FUZZ_CHECK(row == before);
                } else if (cycles_before) {
                    FUZZ_CHECK(offset <= ex::MAX_PLAN_OFFSET);
                    auto after = row_cycles(row);
                    FUZZ_CHECK(after && *after == std::uint64_t{*cycles_before} + offset);
                }
                break;
            }
        }
    }
}

// Point-to-point: documented lengths for both rows, then patching and delaying them.
void point_to_point(FuzzInput& in, std::vector<Row>& rows) {
    const std::uint16_t sender = tile(in);
    const std::uint16_t receiver = tile(in);
    const std::uint32_t words = count(in);
    auto plan = brisa().point_to_point(sender, receiver, words);
    if (!plan) {
        return;
    }
    FUZZ_CHECK(words >= 1 && words <= ex::MAX_TRANSFER_WORDS && sender != receiver);
    const std::uint16_t ps = *brisa().physical(sender);
    const std::uint16_t pr = *brisa().physical(receiver);
    const auto sender_cycles = row_cycles(plan->sender);
    const std::int64_t expected_sender =
        std::max<std::int64_t>(6, 112 - std::int64_t{ex::time_to_mux(ps, pr)} + words);
    FUZZ_CHECK(sender_cycles && *sender_cycles == expected_sender);
    const Row patchable = plan->receiver;
    auto finalized = ex::finalize_point_receiver(plan->receiver, ps);
    FUZZ_CHECK(finalized.has_value());
    FUZZ_CHECK(plan->receiver == patchable);
    const auto receiver_cycles = row_cycles(*finalized);
    FUZZ_CHECK(receiver_cycles && *receiver_cycles == 170 + 2 * ((pr >> 6) & 31u) + words);
    rows.push_back(plan->sender);
    rows.push_back(*finalized);
    exercise_row(in, plan->sender);
    exercise_row(in, *finalized);
}

// Multicast: one executable row per receiver, in the order given.
void multicast(FuzzInput& in, std::vector<Row>& rows) {
    const std::uint16_t sender = tile(in);
    std::vector<std::uint16_t> receivers(in.in_range<std::size_t>(0, 6));
    for (std::uint16_t& receiver : receivers) {
        receiver = in.boolean()
                       ? static_cast<std::uint16_t>(sender + in.in_range<std::uint16_t>(0, 3))
                       : tile(in);
    }
    const std::uint32_t words = count(in);
    const std::uint32_t offset =
        in.one_in(8) ? in.next<std::uint32_t>() : in.in_range<std::uint32_t>(0, 300);
    auto plan = brisa().multicast(sender, receivers, words, offset);
    if (!plan) {
        return;
    }
    FUZZ_CHECK(words >= 1 && words <= ex::MAX_TRANSFER_WORDS && !receivers.empty());
    FUZZ_CHECK(plan->receivers.size() == receivers.size());
    FUZZ_CHECK(row_cycles(plan->sender).has_value());
    rows.push_back(plan->sender);
    for (const Row& row : plan->receivers) {
        FUZZ_CHECK(row_cycles(row).has_value());
        rows.push_back(row);
    }
    exercise_row(in, plan->sender);
}

// Merges rows into one stream: the builder's invariant after every call, unchanged after
// every failure, and a finished stream lasting exactly its horizon.
void build_program(FuzzInput& in, const std::vector<Row>& rows) {
    ex::PlanProgramBuilder builder;
    const std::size_t appends = in.in_range<std::size_t>(0, 6);
    for (std::size_t i = 0; i < appends; ++i) {
        Row row = !rows.empty() && in.boolean() ? rows[in.in_range<std::size_t>(0, rows.size() - 1)]
                                                : arbitrary_row(in);
        if (in.boolean()) {
            // Push the row past what the stream already holds, as the lowering does.
            (void)ex::offset_plan(row, builder.event_cycles() + in.in_range<std::uint32_t>(0, 8));
        }
        const ex::PlanProgramBuilder before = builder;
        if (auto appended = builder.append_scheduled_row(row); !appended) {
            FUZZ_CHECK(builder == before);
        }
        auto cycles = ex::plan_event_cycles(builder.words());
        FUZZ_CHECK(cycles && *cycles == builder.event_cycles());
        FUZZ_CHECK(builder.words().front() == ex::ENTRY_WORD);
    }
    // Mostly at or just past the stream's end, sometimes just before it or anywhere.
    std::uint32_t horizon = builder.event_cycles();
    if (in.one_in(8)) {
        horizon = in.next<std::uint32_t>();
    } else if (in.one_in(4)) {
        horizon -= std::min<std::uint32_t>(horizon, in.in_range<std::uint32_t>(1, 2));
    } else {
        horizon += in.in_range<std::uint32_t>(0, 0x90000);
    }
    const ex::PlanProgramBuilder before = builder;
    auto stream = std::move(builder).finish(horizon);
    if (!stream) {
        FUZZ_CHECK(horizon < before.event_cycles());
        FUZZ_CHECK(builder == before);
        return;
    }
    FUZZ_CHECK(horizon >= before.event_cycles());
    FUZZ_CHECK(stream->size() >= 2 && stream->front() == ex::ENTRY_WORD &&
               stream->back() == ex::RETURN_WORD);
    auto cycles = ex::plan_event_cycles(*stream);
    FUZZ_CHECK(cycles && *cycles == horizon);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in({data, size});
    std::vector<Row> rows;
    for (int step = 0; step < 6 && !in.empty(); ++step) {
        switch (in.in_range<std::uint8_t>(0, 4)) {
            case 0:
            case 1:
                point_to_point(in, rows);
                break;
            case 2:
                multicast(in, rows);
                break;
            case 3:
                exercise_row(in, arbitrary_row(in));
                break;
            default:
                build_program(in, rows);
                break;
        }
    }
    return 0;
}

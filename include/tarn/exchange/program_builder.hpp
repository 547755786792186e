// Merging the rows of one tile into one timed instruction stream.
//
// Every row is timed from cycle 0 of its epoch. A tile that sends for one group and
// receives for others needs all those rows in one stream, so the builder appends each
// row's body and shortens the waiting word at its head by the cycles the stream already
// occupies: every word keeps the cycle at which it would start were its row alone on the
// tile. Rows must come in time order and must not overlap. finish pads the stream to the
// epoch's horizon so that all tiles leave the exchange together.
// Invariant: event_cycles() == plan_event_cycles(words()) at all times. A failed call
// leaves the builder as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "tarn/exchange/error.hpp"
#include "tarn/exchange/plans.hpp"

namespace tarn::exchange {

class PlanProgramBuilder {
  public:
    // An empty stream: [ENTRY_WORD], 0 cycles.
    PlanProgramBuilder();
    // An empty stream with room for `capacity` words, so appending that many never regrows
    // it: a whole-card epoch builds hundreds of thousands of short streams. Room for the
    // padding and return word as well spares finish() a copy.
    explicit PlanProgramBuilder(std::size_t capacity);
    PlanProgramBuilder(const PlanProgramBuilder&) = default;
    PlanProgramBuilder& operator=(const PlanProgramBuilder&) = default;
    // A moved-from builder is empty again, so it still keeps the invariant.
    PlanProgramBuilder(PlanProgramBuilder&& other) noexcept;
    PlanProgramBuilder& operator=(PlanProgramBuilder&& other) noexcept;
    ~PlanProgramBuilder() = default;

    // Appends the body of an executable row (the words between its entry and its first
    // return word). Returns Schedule("exchange row entry"), "exchange row return",
    // "exchange row has no timed event", "overlapping tile exchange roles", or the failure of
    // set_instruction_advance on the row's first timed word.
    [[nodiscard]] Result<void> append_scheduled_row(const Row& row);

    // Returns the finished stream lasting exactly `horizon` cycles: the words, padding delay
    // words (several when the padding exceeds MAX_DELAY_ADVANCE) and RETURN_WORD; or
    // Schedule("plan horizon precedes tile events") when horizon < event_cycles().
    // The stream takes over the builder's storage (so it may have spare capacity). Consumes
    // the builder: after success it is spent (words() is empty, and appending starts a new
    // stream), after a failure it is left as it was.
    [[nodiscard]] Result<std::vector<std::uint32_t>> finish(std::uint32_t horizon) &&;

    // Finishes the stream as finish does, in the builder's own storage, and returns it; the
    // view holds until the builder next changes. The builder keeps the finished stream
    // (words() and event_cycles() describe it) and the next append or reset starts a new
    // stream in the same storage, so a builder reused epoch after epoch allocates once.
    // Fails as finish does, leaving the builder as it was.
    [[nodiscard]] Result<std::span<const std::uint32_t>> finish_in_place(std::uint32_t horizon);

    // Starts a new empty stream ([ENTRY_WORD], 0 cycles) with room for `capacity` words,
    // keeping the storage.
    void reset(std::size_t capacity);

    // Returns the stream so far: ENTRY_WORD followed by the appended bodies (the finished
    // stream after finish_in_place); nothing once finish has taken them.
    [[nodiscard]] const std::vector<std::uint32_t>& words() const noexcept { return words_; }
    // Returns the length of words() in cycles.
    [[nodiscard]] std::uint32_t event_cycles() const noexcept { return event_cycles_; }

    bool operator==(const PlanProgramBuilder&) const = default;

  private:
    std::vector<std::uint32_t> words_;
    std::uint32_t event_cycles_ = 0;
    // words_ holds a finished stream, which the next append replaces.
    bool finished_ = false;
};

// Prints the stream and its cycle count, for diagnostics.
std::ostream& operator<<(std::ostream& out, const PlanProgramBuilder& builder);

}  // namespace tarn::exchange

#include "tarn/exchange/program_builder.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "tarn/checked.hpp"
#include "tarn/exchange/words.hpp"

namespace tarn::exchange {

PlanProgramBuilder::PlanProgramBuilder() : words_{ENTRY_WORD} {}

PlanProgramBuilder::PlanProgramBuilder(std::size_t capacity) {
    words_.reserve(std::max<std::size_t>(capacity, 1));
    words_.push_back(ENTRY_WORD);
}

PlanProgramBuilder::PlanProgramBuilder(PlanProgramBuilder&& other) noexcept
    : words_(std::exchange(other.words_, {ENTRY_WORD})),
      event_cycles_(std::exchange(other.event_cycles_, 0U)),
      finished_(std::exchange(other.finished_, false)) {}

PlanProgramBuilder& PlanProgramBuilder::operator=(PlanProgramBuilder&& other) noexcept {
    if (this != &other) {
        words_ = std::exchange(other.words_, {ENTRY_WORD});
        event_cycles_ = std::exchange(other.event_cycles_, 0U);
        finished_ = std::exchange(other.finished_, false);
    }
    return *this;
}

void PlanProgramBuilder::reset(std::size_t capacity) {
    words_.clear();
    words_.reserve(std::max<std::size_t>(capacity, 1));
    words_.push_back(ENTRY_WORD);
    event_cycles_ = 0;
    finished_ = false;
}

Result<void> PlanProgramBuilder::append_scheduled_row(const Row& row) {
    if (row[0] != ENTRY_WORD) {
        return std::unexpected(ExchangeError::schedule("exchange row entry"));
    }
    const auto end = std::find(row.begin() + 1, row.end(), RETURN_WORD);
    if (end == row.end()) {
        return std::unexpected(ExchangeError::schedule("exchange row return"));
    }
    // Work on a copy of the body so that a failure leaves the stream untouched.
    Row body{};
    const auto body_end = std::copy(row.begin() + 1, end, body.begin());
    const std::span<std::uint32_t> body_words(body.begin(), body_end);

    // A finished stream is replaced, so the row starts a new one.
    const std::uint32_t before = finished_ ? 0 : event_cycles_;
    // Zero cycles means nothing on this tile has happened yet, so the row's first event is
    // already at its absolute cycle (and may be a send at cycle 0).
    if (before != 0) {
        const auto first_timed =
            std::find_if(body_words.begin(), body_words.end(),
                         [](std::uint32_t w) { return instruction_advance(w) != 0; });
        if (first_timed == body_words.end()) {
            return std::unexpected(ExchangeError::schedule("exchange row has no timed event"));
        }
        const std::uint32_t first_advance = instruction_advance(*first_timed);
        if (first_advance <= before) {
            return std::unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
        }
        // The row's leading wait already covers the stream's earlier events: keep only the
        // part still to come, so every later word keeps its absolute cycle.
        if (auto shortened = set_instruction_advance(*first_timed, first_advance - before);
            !shortened) {
            return std::unexpected(shortened.error());
        }
    }
    const Result<std::uint32_t> body_cycles = plan_event_cycles(body_words);
    const std::optional<std::uint32_t> total =
        body_cycles ? checked_add(before, *body_cycles) : std::nullopt;
    if (!total) {
        return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
    }
    if (words_.empty() || finished_) {  // Spent or finished: a new stream starts.
        reset(words_.capacity());
    }
    words_.insert(words_.end(), body_words.begin(), body_words.end());
    event_cycles_ = *total;
    return {};
}

Result<std::span<const std::uint32_t>> PlanProgramBuilder::finish_in_place(std::uint32_t horizon) {
    if (finished_) {
        reset(words_.capacity());
    }
    if (horizon < event_cycles_) {
        return std::unexpected(ExchangeError::schedule("plan horizon precedes tile events"));
    }
    if (words_.empty()) {
        words_.push_back(ENTRY_WORD);
    }
    // One delay word waits at most MAX_DELAY_ADVANCE cycles; a longer padding takes several,
    // so the stream still ends exactly at the horizon instead of wrapping to a short wait.
    std::uint32_t padding = horizon - event_cycles_;
    const std::size_t delays = (std::size_t{padding} + MAX_DELAY_ADVANCE - 1) / MAX_DELAY_ADVANCE;
    // It grows here only when the room reserved for the stream does not hold the padding
    // and the return word.
    words_.reserve(words_.size() + delays + 1);
    while (padding > 0) {
        const std::uint32_t chunk = std::min(padding, MAX_DELAY_ADVANCE);
        words_.push_back(delay(chunk - 1));
        padding -= chunk;
    }
    words_.push_back(RETURN_WORD);
    event_cycles_ = horizon;
    finished_ = true;
    return std::span<const std::uint32_t>(words_);
}

Result<std::vector<std::uint32_t>> PlanProgramBuilder::finish(std::uint32_t horizon) && {
    if (auto finished = finish_in_place(horizon); !finished) {
        return std::unexpected(finished.error());
    }
    // Handing over the storage leaves the builder spent rather than allocating a new entry
    // word for a builder that is almost always dropped next: a whole-card epoch allocates
    // each of its hundreds of thousands of streams once.
    std::vector<std::uint32_t> stream = std::move(words_);
    words_.clear();
    event_cycles_ = 0;
    finished_ = false;
    return stream;
}

std::ostream& operator<<(std::ostream& out, const PlanProgramBuilder& builder) {
    return out << "PlanProgramBuilder{words=" << format_words(builder.words())
               << ", event_cycles=" << builder.event_cycles() << "}";
}

}  // namespace tarn::exchange

#include "tarn/command_metadata.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "tarn/schedule.hpp"

namespace tarn {

namespace {

// Room for the decimal text of any 64-bit number with its sign.
using NumberText = std::array<char, 24>;

std::string_view number_text(std::int64_t number, NumberText& buffer) {
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
    (void)error;  // the buffer holds every 64-bit number
    return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

// The keys the planners write, in order, so that reading a plan back shares them instead
// of allocating one string per entry.
constexpr std::array<std::string_view, 23> KNOWN_KEYS{"batch",
                                                      "block_dimension",
                                                      "bytes",
                                                      "causal",
                                                      "column_start",
                                                      "columns",
                                                      "head",
                                                      "head_dimension",
                                                      "inner_block",
                                                      "inner_block_dimension",
                                                      "key_row_start",
                                                      "key_rows",
                                                      "label",
                                                      "layer",
                                                      "output_block_column",
                                                      "output_block_row",
                                                      "output_bytes",
                                                      "query_row_start",
                                                      "query_rows",
                                                      "row_start",
                                                      "rows",
                                                      "sequence_length",
                                                      "wave"};
static_assert(std::ranges::is_sorted(KNOWN_KEYS));

}  // namespace

MetadataValue MetadataValue::parse(std::string_view text) {
    // Canonical: no sign but a leading minus, no leading zero, and it fits.
    const bool negative = !text.empty() && text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    const bool canonical =
        !digits.empty() && digits.size() <= 18 &&
        std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }) &&
        (digits.front() != '0' || (digits.size() == 1 && !negative));
    if (canonical) {
        std::int64_t number = 0;
        std::from_chars(text.data(), text.data() + text.size(), number);
        return MetadataValue(number);
    }
    return MetadataValue(std::string(text));
}

void MetadataValue::keep_text_pointer() {
    if (text_.view().data() == nullptr) {
        text_ = Label("");
    }
}

std::string MetadataValue::text() const {
    std::string out;
    append_to(out);
    return out;
}

std::optional<std::int64_t> MetadataValue::number() const {
    if (is_number()) {
        return number_.value;
    }
    return std::nullopt;
}

std::size_t MetadataValue::text_size() const {
    if (is_number()) {
        NumberText buffer{};
        return number_text(number_.value, buffer).size();
    }
    return text_.view().size();
}

void MetadataValue::append_to(std::string& out) const {
    if (is_number()) {
        NumberText buffer{};
        out += number_text(number_.value, buffer);
    } else {
        out += text_.view();
    }
}

bool MetadataValue::operator==(const MetadataValue& other) const {
    if (is_number() && other.is_number()) {
        return number_.value == other.number_.value;
    }
    if (!is_number() && !other.is_number()) {
        return text_ == other.text_;
    }
    return is_number() ? *this == other.text_.view() : other == text_.view();
}

bool MetadataValue::operator==(std::string_view other) const {
    if (is_number()) {
        NumberText buffer{};
        return number_text(number_.value, buffer) == other;
    }
    return text_.view() == other;
}

std::ostream& operator<<(std::ostream& out, const MetadataValue& value) {
    return out << value.text();
}

namespace {

// Lists up to this long, as every planner writes, are sorted without any allocation.
constexpr std::size_t SHORT_LIST = 16;

// The order of std::string_view, without a library call for keys of a few characters.
bool key_less(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] != b[i]) {
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
        }
    }
    return a.size() < b.size();
}

// Returns where `key` stands or would stand in the ordered [first, last), and whether it
// is there.
template <class Pointer>
std::pair<Pointer, bool> locate(Pointer first, Pointer last, std::string_view key) {
    const Pointer place = std::lower_bound(
        first, last, key, [](const CommandMetadata::Entry& entry, std::string_view k) {
            return key_less(entry.key.view(), k);
        });
    return {place, place != last && place->key.view() == key};
}

}  // namespace

CommandMetadata::Block* CommandMetadata::allocate(std::size_t capacity) {
    void* memory = ::operator new(ENTRIES_OFFSET + capacity * sizeof(Entry));
    return new (memory) Block{.references{1},
                              .size = 0,
                              .capacity = static_cast<std::uint32_t>(capacity),
                              .source = nullptr};
}

void CommandMetadata::release(Block* block) noexcept {
    if (block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::destroy_n(block->entries(), block->size);
        if (block->source != nullptr) {
            block->source->release();
        }
        block->~Block();
        ::operator delete(block);
    }
}

void CommandMetadata::release_state(std::uintptr_t state) noexcept {
    if ((state & DEFERRED) != 0) {
        reinterpret_cast<const MetadataSource*>(state & ~DEFERRED)->release();
    } else {
        release(reinterpret_cast<Block*>(state));
    }
}

const CommandMetadata::Block* CommandMetadata::make_deferred(std::uintptr_t state) const {
    const auto* source = reinterpret_cast<const MetadataSource*>(state & ~DEFERRED);
    CommandMetadata entries = source->make(numbers_);
    // A source makes explicit entries; anything else counts as none. An empty list still
    // gets a block, which marks the entries as made.
    std::uintptr_t made = entries.state_.load(std::memory_order_relaxed);
    if ((made & DEFERRED) != 0 || made == 0) {
        made = reinterpret_cast<std::uintptr_t>(allocate(0));
    } else {
        entries.take_state();
    }
    Block* block = reinterpret_cast<Block*>(made);
    // The block takes this object's reference to the source, so it must be a block of its
    // own: a source may hand out entries it shares with others or that speak for another
    // source.
    if (block->references.load(std::memory_order_acquire) != 1 || block->source != nullptr) {
        Block* fresh = allocate(block->size);
        std::uninitialized_copy_n(block->entries(), block->size, fresh->entries());
        fresh->size = block->size;
        release(block);
        block = fresh;
    }
    made = reinterpret_cast<std::uintptr_t>(block);
    block->source = source;  // this object's reference to the source, if the block is kept
    std::uintptr_t expected = state;
    if (state_.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        return block;
    }
    // Another reader made them first: theirs are the same entries, and the reference to
    // the source went with theirs.
    block->source = nullptr;
    release(block);
    return reinterpret_cast<const Block*>(expected);
}

const MetadataSource* CommandMetadata::source() const {
    const std::uintptr_t state = state_.load(std::memory_order_acquire);
    if ((state & DEFERRED) != 0) {
        return reinterpret_cast<const MetadataSource*>(state & ~DEFERRED);
    }
    return state != 0 ? reinterpret_cast<const Block*>(state)->source : nullptr;
}

CommandMetadata::Block& CommandMetadata::own(std::size_t capacity) {
    Block* block = const_cast<Block*>(made());
    const bool shared = block != nullptr && block->references.load(std::memory_order_acquire) > 1;
    if (block != nullptr && !shared && block->capacity >= capacity) {
        if (const MetadataSource* source = std::exchange(block->source, nullptr)) {
            source->release();
        }
        return *block;
    }
    // Growing by half again keeps a run of set() calls linear.
    const std::size_t size = block != nullptr ? block->size : 0;
    Block* fresh = allocate(std::max(capacity, size + size / 2));
    if (block != nullptr) {
        Entry* from = block->entries();
        if (shared) {
            std::uninitialized_copy_n(from, size, fresh->entries());
        } else {
            std::uninitialized_move_n(from, size, fresh->entries());
        }
        fresh->size = static_cast<std::uint32_t>(size);
    }
    reset();
    state_.store(reinterpret_cast<std::uintptr_t>(fresh), std::memory_order_relaxed);
    return *fresh;
}

CommandMetadata::CommandMetadata(const CommandMetadata& other) noexcept
    : state_(other.state_.load(std::memory_order_acquire)), numbers_(other.numbers_) {
    const std::uintptr_t state = state_.load(std::memory_order_relaxed);
    if ((state & DEFERRED) != 0) {
        reinterpret_cast<const MetadataSource*>(state & ~DEFERRED)->retain();
    } else if (state != 0) {
        reinterpret_cast<Block*>(state)->references.fetch_add(1, std::memory_order_relaxed);
    }
}

CommandMetadata& CommandMetadata::operator=(const CommandMetadata& other) noexcept {
    if (this != &other) {
        CommandMetadata copy(other);
        *this = std::move(copy);
    }
    return *this;
}

CommandMetadata& CommandMetadata::operator=(CommandMetadata&& other) noexcept {
    if (this != &other) {
        reset();
        state_.store(other.take_state(), std::memory_order_relaxed);
        numbers_ = other.numbers_;
    }
    return *this;
}

bool CommandMetadata::operator==(const CommandMetadata& other) const {
    // Unchanged entries of one source from equal numbers are equal entries.
    if (const MetadataSource* maker = source();
        maker != nullptr && maker == other.source() && numbers_ == other.numbers_) {
        return true;
    }
    const Block* block = made();
    if (block != nullptr && block == other.made()) {
        return true;
    }
    return std::equal(begin(), end(), other.begin(), other.end());
}

CommandMetadata::CommandMetadata(std::span<const Entry> entries) {
    if (entries.empty()) {
        return;
    }
    // A profiled whole-card plan builds millions of these, each from a short list in the
    // planner's own order (most already in key order): sorting positions and copying every
    // entry once into place costs far less than inserting entries one by one.
    InlineVector<std::uint32_t, SHORT_LIST> order;
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        order.push_back(i);
    }
    const auto less = [&](std::uint32_t a, std::uint32_t b) {
        return key_less(entries[a].key.view(), entries[b].key.view());
    };
    // Both sorts are stable, so of equal keys the first comes first and the later ones are
    // dropped below. Insertion sort needs no buffer and is the fastest on a short list.
    if (order.size() <= SHORT_LIST) {
        for (std::size_t i = 1; i < order.size(); ++i) {
            const std::uint32_t moving = order[i];
            std::size_t j = i;
            for (; j > 0 && less(moving, order[j - 1]); --j) {
                order[j] = order[j - 1];
            }
            order[j] = moving;
        }
    } else {
        std::stable_sort(order.begin(), order.end(), less);
    }
    Block* block = allocate(entries.size());
    state_.store(reinterpret_cast<std::uintptr_t>(block), std::memory_order_relaxed);
    Entry* out = block->entries();
    std::uint32_t& size = block->size;
    for (const std::uint32_t i : order) {
        if (size == 0 || out[size - 1].key.view() != entries[i].key.view()) {
            new (out + size) Entry(entries[i]);
            ++size;
        }
    }
}

CommandMetadata::CommandMetadata(const std::map<std::string, std::string>& entries) {
    if (entries.empty()) {
        return;
    }
    Block* block = allocate(entries.size());
    state_.store(reinterpret_cast<std::uintptr_t>(block), std::memory_order_relaxed);
    Entry* out = block->entries();
    for (const auto& [key, value] : entries) {
        new (out + block->size) Entry{metadata_key(key), MetadataValue::parse(value)};
        ++block->size;
    }
}

CommandMetadata::const_iterator CommandMetadata::find(std::string_view key) const {
    const auto [place, present] = locate(begin(), end(), key);
    return present ? place : end();
}

std::optional<std::string> CommandMetadata::text(std::string_view key) const {
    if (const MetadataValue* found = value(key)) {
        return found->text();
    }
    return std::nullopt;
}

const MetadataValue* CommandMetadata::value(std::string_view key) const {
    const auto found = find(key);
    return found == end() ? nullptr : &found->value;
}

void CommandMetadata::reserve(std::size_t count) {
    if (count > size()) {
        own(count);
    }
}

void CommandMetadata::set(Label key, MetadataValue value) {
    Block& block = own(size() + 1);
    Entry* first = block.entries();
    Entry* last = first + block.size;
    const auto [place, present] = locate(first, last, key.view());
    if (present) {
        place->value = std::move(value);
        return;
    }
    if (place == last) {
        new (last) Entry{std::move(key), std::move(value)};
    } else {
        new (last) Entry(std::move(last[-1]));
        std::move_backward(place, last - 1, last);
        *place = Entry{std::move(key), std::move(value)};
    }
    ++block.size;
}

bool CommandMetadata::erase(std::string_view key) {
    if (!contains(key)) {
        return false;
    }
    Block& block = own(size());
    Entry* first = block.entries();
    Entry* last = first + block.size;
    Entry* place = locate(first, last, key).first;
    std::move(place + 1, last, place);
    std::destroy_at(last - 1);
    --block.size;
    if (block.size == 0) {
        reset();
    }
    return true;
}

std::map<std::string, std::string> CommandMetadata::to_map() const {
    std::map<std::string, std::string> map;
    for (const Entry& entry : *this) {
        map.emplace_hint(map.end(), entry.key.str(), entry.value.text());
    }
    return map;
}

std::ostream& operator<<(std::ostream& out, const CommandMetadata& metadata) {
    return out << format_metadata(metadata);
}

Label metadata_key(std::string_view key) {
    if (const auto known = std::ranges::lower_bound(KNOWN_KEYS, key);
        known != KNOWN_KEYS.end() && *known == key) {
        return Label::from_static(*known);
    }
    return Label(std::string(key));
}

std::string format_metadata(const CommandMetadata& metadata) {
    return fmt::format("{}", metadata.to_map());
}

}  // namespace tarn

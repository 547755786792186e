#include "tarn/command_metadata.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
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

std::string MetadataValue::text() const {
    std::string out;
    append_to(out);
    return out;
}

std::optional<std::int64_t> MetadataValue::number() const {
    if (const auto* number = std::get_if<std::int64_t>(&value_)) {
        return *number;
    }
    return std::nullopt;
}

std::size_t MetadataValue::text_size() const {
    if (const auto* number = std::get_if<std::int64_t>(&value_)) {
        NumberText buffer{};
        return number_text(*number, buffer).size();
    }
    return std::get<Label>(value_).view().size();
}

void MetadataValue::append_to(std::string& out) const {
    if (const auto* number = std::get_if<std::int64_t>(&value_)) {
        NumberText buffer{};
        out += number_text(*number, buffer);
    } else {
        out += std::get<Label>(value_).view();
    }
}

bool MetadataValue::operator==(const MetadataValue& other) const {
    const auto* number = std::get_if<std::int64_t>(&value_);
    const auto* other_number = std::get_if<std::int64_t>(&other.value_);
    if (number != nullptr && other_number != nullptr) {
        return *number == *other_number;
    }
    if (number == nullptr && other_number == nullptr) {
        return std::get<Label>(value_) == std::get<Label>(other.value_);
    }
    return number != nullptr ? *this == std::get<Label>(other.value_).view()
                             : other == std::get<Label>(value_).view();
}

bool MetadataValue::operator==(std::string_view other) const {
    if (const auto* number = std::get_if<std::int64_t>(&value_)) {
        NumberText buffer{};
        return number_text(*number, buffer) == other;
    }
    return std::get<Label>(value_).view() == other;
}

std::ostream& operator<<(std::ostream& out, const MetadataValue& value) {
    return out << value.text();
}

namespace {

using Entries = std::vector<CommandMetadata::Entry>;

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

std::string_view key_of(const CommandMetadata::Entry& entry) {
    return entry.key.view();
}

// Returns where `key` stands or would stand in the ordered `entries`, and whether it is there.
template <class Vector>
auto locate(Vector& entries, std::string_view key) {
    const auto place = std::ranges::lower_bound(entries, key, {}, key_of);
    return std::pair{place, place != entries.end() && place->key.view() == key};
}

}  // namespace

CommandMetadata::CommandMetadata(std::span<const Entry> entries) {
    if (entries.empty()) {
        return;
    }
    // A profiled whole-card plan builds millions of these, each from a short list in the
    // planner's own order: sorting positions and copying every entry once into place costs
    // far less than inserting entries one by one into the middle of the array.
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
    auto owned = std::make_shared<Entries>();
    owned->reserve(entries.size());
    for (const std::uint32_t i : order) {
        if (owned->empty() || owned->back().key.view() != entries[i].key.view()) {
            owned->push_back(entries[i]);
        }
    }
    entries_ = std::move(owned);
}

CommandMetadata::CommandMetadata(const std::map<std::string, std::string>& entries) {
    if (entries.empty()) {
        return;
    }
    auto owned = std::make_shared<Entries>();
    owned->reserve(entries.size());
    for (const auto& [key, value] : entries) {
        owned->push_back(Entry{metadata_key(key), MetadataValue::parse(value)});
    }
    entries_ = std::move(owned);
}

const Entries& CommandMetadata::entries() const {
    static const Entries none;
    return entries_ ? *entries_ : none;
}

Entries& CommandMetadata::own_entries() {
    if (!entries_ || entries_.use_count() > 1) {
        entries_ = entries_ ? std::make_shared<Entries>(*entries_) : std::make_shared<Entries>();
    }
    // Only this object holds the entries now, and it made them.
    return const_cast<Entries&>(*entries_);
}

CommandMetadata::const_iterator CommandMetadata::find(std::string_view key) const {
    const Entries& all = entries();
    const auto [place, present] = locate(all, key);
    return present ? place : all.end();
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
        own_entries().reserve(count);
    }
}

void CommandMetadata::set(Label key, MetadataValue value) {
    Entries& all = own_entries();
    const auto [place, present] = locate(all, key.view());
    if (present) {
        place->value = std::move(value);
    } else {
        all.insert(place, Entry{std::move(key), std::move(value)});
    }
}

bool CommandMetadata::erase(std::string_view key) {
    if (!contains(key)) {
        return false;
    }
    Entries& all = own_entries();
    all.erase(locate(all, key).first);
    if (all.empty()) {
        entries_.reset();
    }
    return true;
}

std::map<std::string, std::string> CommandMetadata::to_map() const {
    std::map<std::string, std::string> map;
    for (const Entry& entry : entries()) {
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

// The key/value pairs a profiled kernel command carries for the people reading a plan.
//
// Observably this is a map from text keys to text values, ordered by key. Inside, keys are
// labels (the planners' keys are literals, never copied) and a value is either a label or a
// whole number formatted only when its text is asked for: a whole-card profiled plan has
// millions of entries, and a string pair per entry made profiling cost ten times planning.
// The entries are shared between copies until one of them changes, so copying a profiled
// schedule copies no metadata.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarn/label.hpp"

namespace tarn {

// One value: text, or a whole number that reads as its decimal text. A number and the
// text of its digits are the same value.
class MetadataValue {
  public:
    MetadataValue() = default;
    MetadataValue(Label text) : value_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
    template <std::size_t N>
    MetadataValue(const char (&literal)[N])  // NOLINT(google-explicit-constructor)
        : value_(Label(literal)) {}
    MetadataValue(std::string text)  // NOLINT(google-explicit-constructor)
        : value_(Label(std::move(text))) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    MetadataValue(T number)  // NOLINT(google-explicit-constructor)
        : value_(from_number(number)) {}

    // Returns the value of `text`, kept as a number when it is the canonical decimal text
    // of one (so reading a plan back costs no allocation for its counters).
    static MetadataValue parse(std::string_view text);

    [[nodiscard]] std::string text() const;
    [[nodiscard]] bool is_number() const { return std::holds_alternative<std::int64_t>(value_); }
    // The number, when the value is one.
    [[nodiscard]] std::optional<std::int64_t> number() const;

    // The length of the text, without making it.
    [[nodiscard]] std::size_t text_size() const;
    // Appends the text to `out` without a temporary string.
    void append_to(std::string& out) const;

    bool operator==(const MetadataValue& other) const;
    bool operator==(std::string_view other) const;
    template <std::size_t N>
    bool operator==(const char (&literal)[N]) const {
        return *this == std::string_view(literal, N - 1);
    }

  private:
    template <std::integral T>
    static std::variant<Label, std::int64_t> from_number(T number) {
        if constexpr (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t)) {
            return static_cast<std::int64_t>(number);
        } else {
            if (number <= static_cast<T>(INT64_MAX)) {
                return static_cast<std::int64_t>(number);
            }
            return Label(std::to_string(number));
        }
    }

    std::variant<Label, std::int64_t> value_;
};

std::ostream& operator<<(std::ostream& out, const MetadataValue& value);

class CommandMetadata {
  public:
    struct Entry {
        Label key;
        MetadataValue value;
        bool operator==(const Entry&) const = default;
    };
    using const_iterator = std::vector<Entry>::const_iterator;

    CommandMetadata() = default;
    // Later duplicates of a key are ignored, as a map built from the same list would.
    CommandMetadata(std::initializer_list<Entry> entries)  // NOLINT(google-explicit-constructor)
        : CommandMetadata(std::span<const Entry>(entries.begin(), entries.size())) {}
    explicit CommandMetadata(std::span<const Entry> entries);
    explicit CommandMetadata(const std::map<std::string, std::string>& entries);

    [[nodiscard]] bool empty() const { return entries().empty(); }
    [[nodiscard]] std::size_t size() const { return entries().size(); }
    [[nodiscard]] const_iterator begin() const { return entries().begin(); }
    [[nodiscard]] const_iterator end() const { return entries().end(); }

    [[nodiscard]] const_iterator find(std::string_view key) const;
    [[nodiscard]] bool contains(std::string_view key) const { return find(key) != end(); }
    // The text of the value under `key`, if there is one.
    [[nodiscard]] std::optional<std::string> text(std::string_view key) const;
    [[nodiscard]] const MetadataValue* value(std::string_view key) const;

    // Makes room for `count` entries in all, so that setting them allocates once.
    void reserve(std::size_t count);
    // Sets `key` to `value`, adding the key or replacing what it held.
    void set(Label key, MetadataValue value);
    // Removes `key`; returns whether it was there.
    bool erase(std::string_view key);
    void clear() { entries_.reset(); }

    [[nodiscard]] std::map<std::string, std::string> to_map() const;

    bool operator==(const CommandMetadata& other) const {
        return entries_ == other.entries_ || entries() == other.entries();
    }

  private:
    [[nodiscard]] const std::vector<Entry>& entries() const;
    // The entries, made this object's own first if another copy shares them.
    std::vector<Entry>& own_entries();

    // Ordered by key, keys distinct; null when there are none.
    std::shared_ptr<const std::vector<Entry>> entries_;
};

std::ostream& operator<<(std::ostream& out, const CommandMetadata& metadata);

// Returns `key` as a label, without a copy when it is one of the keys the planners write.
Label metadata_key(std::string_view key);

// Prints `{"key": "value", ...}` with escapes, the way the lowering records print.
std::string format_metadata(const CommandMetadata& metadata);

}  // namespace tarn

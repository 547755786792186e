// The key/value pairs a profiled kernel command carries for the people reading a plan.
//
// Observably this is a map from text keys to text values, ordered by key. Inside, keys are
// labels (the planners' keys are literals, never copied) and a value is either a label or a
// whole number formatted only when its text is asked for: a whole-card profiled plan has
// millions of entries, and a string pair per entry made profiling cost ten times planning.
// The entries live in one heap block shared between copies until one of them changes, so
// copying a profiled schedule copies no metadata. A planner that annotates every command
// can go further and defer the entries: each command keeps a few numbers and a shared
// source that makes its entries from them when they are first read, so planning formats
// and allocates nothing per command.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/label.hpp"

namespace tarn {

// One value: text, or a whole number that reads as its decimal text. A number and the
// text of its digits are the same value.
class MetadataValue {
  public:
    MetadataValue() : text_() {}
    MetadataValue(Label text)  // NOLINT(google-explicit-constructor)
        : text_(std::move(text)) {
        keep_text_pointer();
    }
    template <std::size_t N>
    MetadataValue(const char (&literal)[N])  // NOLINT(google-explicit-constructor)
        : text_(Label(literal)) {}
    MetadataValue(std::string text)  // NOLINT(google-explicit-constructor)
        : text_(Label(std::move(text))) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) MetadataValue(T number)
        : text_() {  // NOLINT(google-explicit-constructor)
        if constexpr (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t)) {
            set_number(static_cast<std::int64_t>(number));
        } else if (number <= static_cast<T>(INT64_MAX)) {
            set_number(static_cast<std::int64_t>(number));
        } else {
            text_ = Label(std::to_string(number));
        }
    }
    // Inline like a label's, since plans copy and drop millions of values.
    MetadataValue(const MetadataValue& other) noexcept : text_() {
        if (other.is_number()) {
            set_number(other.number_.value);
        } else {
            text_ = other.text_;
        }
    }
    MetadataValue(MetadataValue&& other) noexcept : text_() {
        if (other.is_number()) {
            set_number(other.number_.value);
        } else {
            text_ = std::move(other.text_);
        }
    }
    MetadataValue& operator=(const MetadataValue& other) noexcept {
        if (this != &other) {
            MetadataValue copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    MetadataValue& operator=(MetadataValue&& other) noexcept {
        if (this == &other) {
            return *this;
        }
        if (other.is_number()) {
            set_number(other.number_.value);
        } else if (is_number()) {
            new (&text_) Label(std::move(other.text_));
        } else {
            text_ = std::move(other.text_);
        }
        return *this;
    }
    ~MetadataValue() {
        if (!is_number()) {
            text_.~Label();
        }
    }

    // Returns the value of `text`, kept as a number when it is the canonical decimal text
    // of one (so reading a plan back costs no allocation for its counters).
    static MetadataValue parse(std::string_view text);

    [[nodiscard]] std::string text() const;
    [[nodiscard]] bool is_number() const { return number_.null_text == nullptr; }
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
    // A number sits where a label keeps its text pointer's place, with a null pointer
    // there, which no label of a value has: sixteen bytes in all, like a label.
    struct Number {
        const char* null_text;
        std::int64_t value;
    };

    void set_number(std::int64_t value) {
        if (!is_number()) {
            text_.~Label();
        }
        new (&number_) Number{nullptr, value};
    }
    // A label viewing no text at all would read as a number: it becomes the empty label.
    void keep_text_pointer();

    union {
        Label text_;
        Number number_;
    };
};
static_assert(sizeof(MetadataValue) == 16);

std::ostream& operator<<(std::ostream& out, const MetadataValue& value);

class CommandMetadata;

// Makes the entries of commands whose metadata is deferred. Sources are immutable once
// shared, so reading deferred metadata from several threads at once is safe.
class MetadataSource {
  public:
    // What a command keeps of its entries; the source gives the numbers their meaning.
    using Numbers = std::array<std::uint32_t, 2>;

    MetadataSource() = default;
    MetadataSource(const MetadataSource&) = delete;
    MetadataSource& operator=(const MetadataSource&) = delete;
    virtual ~MetadataSource() = default;

    // Returns the entries for `numbers`; equal numbers must give equal entries. Deferred
    // entries count as none.
    [[nodiscard]] virtual CommandMetadata make(const Numbers& numbers) const = 0;

  private:
    friend class MetadataSourceHandle;
    friend class CommandMetadata;
    void retain() const { references_.fetch_add(1, std::memory_order_relaxed); }
    void release() const {
        if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }
    // Sixty-four bits: every deferred command of every copy of a plan holds a reference.
    mutable std::atomic<std::uint64_t> references_{0};
};

// Shared ownership of a source, for the planner that creates it and the commands that
// refer to it.
class MetadataSourceHandle {
  public:
    explicit MetadataSourceHandle(std::unique_ptr<MetadataSource> source)
        : source_(source.release()) {
        if (source_ != nullptr) {
            source_->retain();
        }
    }
    MetadataSourceHandle(const MetadataSourceHandle& other) : source_(other.source_) {
        if (source_ != nullptr) {
            source_->retain();
        }
    }
    MetadataSourceHandle& operator=(const MetadataSourceHandle& other) {
        MetadataSourceHandle copy(other);
        std::swap(source_, copy.source_);
        return *this;
    }
    ~MetadataSourceHandle() {
        if (source_ != nullptr) {
            source_->release();
        }
    }
    [[nodiscard]] const MetadataSource* get() const { return source_; }

  private:
    const MetadataSource* source_;
};

class CommandMetadata {
  public:
    struct Entry {
        Label key;
        MetadataValue value;
        bool operator==(const Entry&) const = default;
    };
    using const_iterator = const Entry*;

    CommandMetadata() = default;
    // Later duplicates of a key are ignored, as a map built from the same list would.
    CommandMetadata(std::initializer_list<Entry> entries)  // NOLINT(google-explicit-constructor)
        : CommandMetadata(std::span<const Entry>(entries.begin(), entries.size())) {}
    explicit CommandMetadata(std::span<const Entry> entries);
    explicit CommandMetadata(const std::map<std::string, std::string>& entries);
    // Deferred entries: those `source` makes from `numbers`, made when first read.
    CommandMetadata(const MetadataSourceHandle& source, const MetadataSource::Numbers& numbers)
        : numbers_(numbers) {
        if (const MetadataSource* maker = source.get()) {
            maker->retain();
            state_.store(reinterpret_cast<std::uintptr_t>(maker) | DEFERRED,
                         std::memory_order_relaxed);
        }
    }
    CommandMetadata(const CommandMetadata& other) noexcept;
    CommandMetadata(CommandMetadata&& other) noexcept
        : state_(other.take_state()), numbers_(other.numbers_) {}
    CommandMetadata& operator=(const CommandMetadata& other) noexcept;
    CommandMetadata& operator=(CommandMetadata&& other) noexcept;
    ~CommandMetadata() { reset(); }

    [[nodiscard]] bool empty() const { return size() == 0; }
    [[nodiscard]] std::size_t size() const {
        const Block* block = made();
        return block != nullptr ? block->size : 0;
    }
    // Reading deferred entries makes them once; they stay with this object (and its
    // later copies) from then on.
    [[nodiscard]] const_iterator begin() const {
        const Block* block = made();
        return block != nullptr ? block->entries() : nullptr;
    }
    [[nodiscard]] const_iterator end() const { return begin() + size(); }
    // Whether the entries are still deferred, made by a source when first read.
    [[nodiscard]] bool deferred() const {
        return (state_.load(std::memory_order_acquire) & DEFERRED) != 0;
    }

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
    void clear() { reset(); }

    [[nodiscard]] std::map<std::string, std::string> to_map() const;

    bool operator==(const CommandMetadata& other) const;

  private:
    // One heap block: this header, then the entries, ordered by key with keys distinct.
    // Copies share the block until one of them changes (the reference count says when).
    struct Block {
        std::atomic<std::uint32_t> references;
        std::uint32_t size;
        std::uint32_t capacity;
        // The source the entries were made by, kept while they are unchanged: readers
        // that found the object deferred may still be using it.
        const MetadataSource* source;
        [[nodiscard]] Entry* entries() {
            return reinterpret_cast<Entry*>(reinterpret_cast<char*>(this) + ENTRIES_OFFSET);
        }
        [[nodiscard]] const Entry* entries() const {
            return reinterpret_cast<const Entry*>(reinterpret_cast<const char*>(this) +
                                                  ENTRIES_OFFSET);
        }
    };
    static constexpr std::size_t ENTRIES_OFFSET =
        (sizeof(Block) + alignof(Entry) - 1) / alignof(Entry) * alignof(Entry);
    // The low bit of the state marks a source pointer (sources are aligned); without it
    // the state is the entries' block, or zero for none.
    static constexpr std::uintptr_t DEFERRED = 1;

    // Returns a block of no entries with room for `capacity`.
    static Block* allocate(std::size_t capacity);
    static void release(Block* block) noexcept;
    // Makes the block this object's own, with room for `capacity` entries, and returns it.
    // Deferred entries are made first; changed entries no longer speak for their source.
    Block& own(std::size_t capacity);
    // Lets go of the entries or their source.
    void reset() noexcept {
        if (const std::uintptr_t state = take_state(); state != 0) {
            release_state(state);
        }
    }
    static void release_state(std::uintptr_t state) noexcept;
    // Returns the state and leaves none. Only for objects no other thread reads, as a
    // moved-from or destroyed one: a plain load and store cost less than an exchange.
    std::uintptr_t take_state() noexcept {
        const std::uintptr_t state = state_.load(std::memory_order_relaxed);
        if (state != 0) {
            state_.store(0, std::memory_order_relaxed);
        }
        return state;
    }
    // Returns the entries' block (null when there are none), making deferred entries.
    [[nodiscard]] const Block* made() const {
        const std::uintptr_t state = state_.load(std::memory_order_acquire);
        return (state & DEFERRED) != 0 ? make_deferred(state)
                                       : reinterpret_cast<const Block*>(state);
    }
    const Block* make_deferred(std::uintptr_t state) const;
    // The source the entries come from unchanged, if any.
    [[nodiscard]] const MetadataSource* source() const;

    // Deferred numbers never change while the object is shared, so readers on several
    // threads may make the entries at once: the first block stored wins, the others are
    // dropped, and the source moves into the winning block.
    mutable std::atomic<std::uintptr_t> state_{0};
    MetadataSource::Numbers numbers_{};
};
static_assert(sizeof(CommandMetadata) == 16);

std::ostream& operator<<(std::ostream& out, const CommandMetadata& metadata);

// Returns `key` as a label, without a copy when it is one of the keys the planners write.
Label metadata_key(std::string_view key);

// Prints `{"key": "value", ...}` with escapes, the way the lowering records print.
std::string format_metadata(const CommandMetadata& metadata);

}  // namespace tarn

// Structured events: a level, a target, a message and named fields.
//
// tarn never prints on its own. A caller installs one process-wide Sink; with none
// installed (the default) an event costs one atomic load and no field is formatted, which
// matters because DEBUG events sit inside the exchange encoder's hot loops. Targets are
// "tarn_compiler" and "tarn_exchange".
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::log {

enum class Level { Info, Debug };

inline constexpr std::string_view COMPILER_TARGET = "tarn_compiler";
inline constexpr std::string_view EXCHANGE_TARGET = "tarn_exchange";

struct Field {
    std::string name;
    std::string value;
    bool operator==(const Field&) const = default;
};

struct Event {
    Level level{Level::Info};
    std::string target;
    std::string message;
    std::vector<Field> fields;

    // Returns the value of the field called `name`, or nullptr when the event has none.
    [[nodiscard]] const std::string* field(std::string_view name) const;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, Level level);
std::ostream& operator<<(std::ostream& out, const Event& event);

// Receives every event whose level the sink accepts. Called on the emitting thread.
class Sink {
public:
    virtual ~Sink() = default;
    // Returns whether events of `level` should be built at all.
    [[nodiscard]] virtual bool accepts(Level level) const = 0;
    virtual void write(const Event& event) = 0;
};

// Installs `sink` as the process-wide sink; nullptr removes it. Returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// Returns whether an installed sink accepts `level`; false when none is installed.
[[nodiscard]] bool enabled(Level level) noexcept;

// Hands a finished event to the installed sink, if any.
void write(const Event& event);

namespace detail {
template <class Value>
std::string format_value(const Value& value) {
    if constexpr (std::is_convertible_v<const Value&, std::string_view>) {
        return std::string(std::string_view(value));
    } else {
        return fmt::format("{}", value);
    }
}

inline void append_fields(std::vector<Field>&) {}

template <class Value, class... Rest>
void append_fields(std::vector<Field>& fields, std::string_view name, const Value& value,
                   const Rest&... rest) {
    fields.push_back(Field{std::string(name), format_value(value)});
    append_fields(fields, rest...);
}
}  // namespace detail

// Emits an event with fields given as name, value, name, value, ...; values are
// formatted with fmt only when a sink accepts the level.
template <class... NamesAndValues>
void emit(Level level, std::string_view target, std::string_view message,
          const NamesAndValues&... fields) {
    static_assert(sizeof...(NamesAndValues) % 2 == 0, "fields come as name, value pairs");
    if (!enabled(level)) {
        return;
    }
    Event event{level, std::string(target), std::string(message), {}};
    event.fields.reserve(sizeof...(NamesAndValues) / 2);
    detail::append_fields(event.fields, fields...);
    write(event);
}

template <class... NamesAndValues>
void info(std::string_view target, std::string_view message, const NamesAndValues&... fields) {
    emit(Level::Info, target, message, fields...);
}

template <class... NamesAndValues>
void debug(std::string_view target, std::string_view message, const NamesAndValues&... fields) {
    emit(Level::Debug, target, message, fields...);
}

// Keeps every event it receives; for tests. Thread-safe.
class CapturingSink final : public Sink {
public:
    explicit CapturingSink(Level most_verbose = Level::Debug) : most_verbose_(most_verbose) {}
    [[nodiscard]] bool accepts(Level level) const override;
    void write(const Event& event) override;
    // Returns a copy of the events received so far, in arrival order.
    [[nodiscard]] std::vector<Event> events() const;
    // Returns the received events whose message equals `message`.
    [[nodiscard]] std::vector<Event> events_with_message(std::string_view message) const;

private:
    Level most_verbose_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// Installs a sink for the lifetime of the guard and restores the previous one after.
class ScopedSink {
public:
    explicit ScopedSink(std::shared_ptr<Sink> sink) : previous_(set_sink(std::move(sink))) {}
    ~ScopedSink() { set_sink(std::move(previous_)); }
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

private:
    std::shared_ptr<Sink> previous_;
};

}  // namespace tarn::log

/*
 * Routes log events to one process-wide sink that set_sink swaps in and out. enabled() and write()
 * copy the sink's shared_ptr under sink_mutex, so a sink replaced on another thread stays alive
 * until the call using it returns. The sink's accepts() decides which levels pass. CapturingSink
 * keeps accepted events in memory behind its own mutex and hands out copies.
 */
#include "tarn/log.hpp"

#include <algorithm>

namespace tarn::log {
namespace {

// The installed sink. The atomic flag lets emit() skip everything when no sink is
// installed without taking the mutex.
std::mutex sink_mutex;
std::shared_ptr<Sink> installed_sink;
std::atomic<bool> sink_present{false};

std::shared_ptr<Sink> current_sink() {
    std::lock_guard lock(sink_mutex);
    return installed_sink;
}

}  // namespace

// Linear search that returns the first field with this name when names repeat, or nullptr when
// none matches.
const std::string* Event::field(std::string_view name) const {
    auto found = std::find_if(fields.begin(), fields.end(),
                              [&](const Field& field) { return field.name == name; });
    return found == fields.end() ? nullptr : &found->value;
}

std::ostream& operator<<(std::ostream& out, Level level) {
    // Any level other than Info prints as DEBUG.
    return out << (level == Level::Info ? "INFO" : "DEBUG");
}

std::ostream& operator<<(std::ostream& out, const Event& event) {
    out << event.level << ' ' << event.target << ": " << event.message;
    for (const Field& field : event.fields) {
        out << ' ' << field.name << '=' << field.value;
    }
    return out;
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sink_mutex);
    // The flag can still read true after another thread removes the sink, between enabled()
    // loading it and taking the lock, which is why enabled() also checks the copied pointer for
    // null.
    sink_present.store(sink != nullptr, std::memory_order_release);
    // Returns the previously installed sink; passing nullptr removes the sink.
    return std::exchange(installed_sink, std::move(sink));
}

bool enabled(Level level) noexcept {
    if (!sink_present.load(std::memory_order_acquire)) {
        return false;
    }
    std::shared_ptr<Sink> sink = current_sink();
    return sink != nullptr && sink->accepts(level);
}

void write(const Event& event) {
    if (std::shared_ptr<Sink> sink = current_sink(); sink != nullptr && sink->accepts(event.level)) {
        sink->write(event);
    }
}

bool CapturingSink::accepts(Level level) const {
    // A Debug sink accepts both levels; any other setting accepts only Info.
    return most_verbose_ == Level::Debug || level == Level::Info;
}

void CapturingSink::write(const Event& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
}

std::vector<Event> CapturingSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<Event> CapturingSink::events_with_message(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> matching;
    for (const Event& event : events_) {
        if (event.message == message) {
            matching.push_back(event);
        }
    }
    return matching;
}

}  // namespace tarn::log

/*
 * Checks the logging front end. With no sink, nothing is formatted and enabled reports false. A
 * CapturingSink records each event's level, target, message and fields as strings. A sink at Info
 * level drops debug calls before their arguments are formatted. ScopedSink puts the previous sink
 * back when it goes out of scope. Counted makes formatting visible by bumping a counter the caller
 * owns.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "tarn/log.hpp"

namespace tarn::log {
namespace {

// Counts how often it is formatted, to show that nothing is formatted without a sink.
struct Counted {
    // Points at a counter owned by the test. Each format call increments it, so a nonzero count
    // proves that an argument was rendered.
    int* formatted;
};

}  // namespace
}  // namespace tarn::log

template <>
struct fmt::formatter<tarn::log::Counted> : fmt::formatter<int> {
    auto format(const tarn::log::Counted& counted, format_context& context) const {
        // Increments first and then prints the new count, so the first rendering writes 1.
        ++*counted.formatted;
        return fmt::formatter<int>::format(*counted.formatted, context);
    }
};

namespace tarn::log {
namespace {

TEST(Log, NothingIsFormattedWithoutASink) {
    set_sink(nullptr);
    int formatted = 0;
    info(COMPILER_TARGET, "compiling graph", "operations", Counted{&formatted});
    EXPECT_FALSE(enabled(Level::Info));
    EXPECT_EQ(formatted, 0);
}

TEST(Log, CapturingSinkKeepsLevelTargetMessageAndFields) {
    auto sink = std::make_shared<CapturingSink>();
    ScopedSink guard(sink);
    // 0x8e000u is 8 × 65536 + 14 × 4096 = 581632, and the expected field shows that unsigned
    // fields are written in decimal.
    info(COMPILER_TARGET, "graph compilation completed", "phases", 17, "peak_bytes", 0x8e000u);
    debug(EXCHANGE_TARGET, "assembled multicast exchange", "receivers", std::vector<int>{3, 4},
          "note", "text");
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (Event{Level::Info, "tarn_compiler", "graph compilation completed",
                                {{"phases", "17"}, {"peak_bytes", "581632"}}}));
    EXPECT_EQ(events[1].level, Level::Debug);
    EXPECT_EQ(events[1].target, "tarn_exchange");
    ASSERT_NE(events[1].field("receivers"), nullptr);
    EXPECT_EQ(*events[1].field("receivers"), "[3, 4]");
    EXPECT_EQ(*events[1].field("note"), "text");
    EXPECT_EQ(events[1].field("missing"), nullptr);
    EXPECT_EQ(sink->events_with_message("assembled multicast exchange").size(), 1u);

    std::ostringstream out;
    out << events[0];
    EXPECT_EQ(out.str(), "INFO tarn_compiler: graph compilation completed phases=17 peak_bytes=581632");
}

TEST(Log, InfoSinkSkipsDebugEventsAndScopedSinkRestores) {
    auto outer = std::make_shared<CapturingSink>();
    ScopedSink outer_guard(outer);
    {
        auto inner = std::make_shared<CapturingSink>(Level::Info);
        ScopedSink inner_guard(inner);
        int formatted = 0;
        debug(COMPILER_TARGET, "planned tile SRAM", "peak_bytes", Counted{&formatted});
        EXPECT_EQ(formatted, 0);
        EXPECT_TRUE(inner->events().empty());
    }
    // The inner guard has been destroyed by now, so this event goes to the outer sink as its only
    // event.
    info(COMPILER_TARGET, "after");
    EXPECT_EQ(outer->events().size(), 1u);
}

}  // namespace
}  // namespace tarn::log

#include "tarn/command_metadata.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarn {
namespace {

// Makes {"index": n0, "label": "item n0"} and counts how often it was asked to.
class CountingSource final : public MetadataSource {
  public:
    explicit CountingSource(std::atomic<int>& made) : made_(made) {}
    [[nodiscard]] CommandMetadata make(const Numbers& numbers) const override {
        made_.fetch_add(1);
        return {{"label", "item " + std::to_string(numbers[0])}, {"index", numbers[0]}};
    }

  private:
    std::atomic<int>& made_;
};

struct DeferredFixture {
    std::atomic<int> made{0};
    MetadataSourceHandle source{std::make_unique<CountingSource>(made)};
    [[nodiscard]] CommandMetadata item(std::uint32_t n) const { return {source, {n, 0}}; }
};

TEST(DeferredMetadata, ReadsAsTheEntriesItsSourceMakesOnceEach) {
    DeferredFixture f;
    const CommandMetadata deferred = f.item(7);
    const CommandMetadata copy = deferred;  // copied before it is read
    EXPECT_TRUE(deferred.deferred());
    EXPECT_EQ(f.made, 0);

    const CommandMetadata explicit_entries{{"index", 7}, {"label", "item 7"}};
    EXPECT_EQ(deferred, explicit_entries);
    EXPECT_EQ(explicit_entries, copy);
    EXPECT_EQ(deferred.text("label"), "item 7");
    EXPECT_EQ(deferred.size(), 2U);
    EXPECT_FALSE(deferred.deferred());
    EXPECT_EQ(f.made, 2);  // each of the two objects made its own, once

    // Read entries are shared by later copies rather than made again.
    const CommandMetadata later = deferred;
    EXPECT_EQ(later.begin(), deferred.begin());
    EXPECT_EQ(f.made, 2);

    // One source and equal numbers are equal without making anything; other numbers are not.
    EXPECT_EQ(f.item(3), f.item(3));
    EXPECT_EQ(f.made, 2);
    EXPECT_NE(f.item(3), f.item(4));
}

TEST(DeferredMetadata, ChangesTouchOnlyTheObjectChanged) {
    DeferredFixture f;
    const CommandMetadata original = f.item(1);
    CommandMetadata changed = original;
    changed.set("layer", 2);
    EXPECT_TRUE(changed.erase("index"));
    EXPECT_EQ(changed, (CommandMetadata{{"label", "item 1"}, {"layer", 2}}));
    EXPECT_EQ(original, (CommandMetadata{{"index", 1}, {"label", "item 1"}}));

    // Changed entries no longer come from the source, even where the numbers still match.
    CommandMetadata emptied = f.item(1);
    emptied.clear();
    EXPECT_TRUE(emptied.empty());
    EXPECT_NE(emptied, f.item(1));
}

TEST(DeferredMetadata, OutlivesItsHandleAndGivesConcurrentReadersOneBlock) {
    std::atomic<int> made{0};
    std::vector<CommandMetadata> commands;
    {
        const MetadataSourceHandle source(std::make_unique<CountingSource>(made));
        commands.assign(64, CommandMetadata(source, {5, 0}));
    }
    // Every thread reads every object; all see one block per object, whoever made it.
    std::vector<std::vector<const CommandMetadata::Entry*>> seen(4);
    std::vector<std::thread> readers;
    for (auto& firsts : seen) {
        readers.emplace_back([&commands, &firsts] {
            for (const CommandMetadata& metadata : commands) {
                firsts.push_back(metadata.begin());
            }
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
        for (const auto& firsts : seen) {
            EXPECT_EQ(firsts[i], commands[i].begin());
        }
        EXPECT_EQ(commands[i].text("label"), "item 5");
    }
    EXPECT_GE(made, 64);
}

// Hands out entries it shares with others: the entries it keeps, or another source's.
class SharingSource final : public MetadataSource {
  public:
    explicit SharingSource(CommandMetadata shared) : shared_(std::move(shared)) {
        (void)shared_.begin();  // made: deferred entries would count as none
    }
    [[nodiscard]] CommandMetadata make(const Numbers& /*numbers*/) const override {
        return shared_;
    }

  private:
    CommandMetadata shared_;
};

TEST(DeferredMetadata, EntriesASourceSharesStayTheirs) {
    // Under the leak checker a source that kept the entries it handed out would keep
    // itself alive; reading must leave the shared entries as they were.
    const CommandMetadata kept{{"kept", 1}};
    DeferredFixture inner;
    for (const CommandMetadata& shared : {kept, inner.item(9)}) {
        const MetadataSourceHandle source(std::make_unique<SharingSource>(shared));
        const CommandMetadata a(source, {0, 0});
        const CommandMetadata b(source, {0, 0});
        EXPECT_EQ(a.to_map(), shared.to_map());
        EXPECT_EQ(b.to_map(), shared.to_map());
        EXPECT_NE(a.begin(), shared.begin());
    }
    EXPECT_EQ(kept.to_map(), (std::map<std::string, std::string>{{"kept", "1"}}));
}

}  // namespace
}  // namespace tarn

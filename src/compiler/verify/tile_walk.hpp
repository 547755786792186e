// Walking one tile through the phases: resolving its reads and writes by the address rules
// and checking them against its allocations' protection. Everything it keeps is scratch
// reused from tile to tile, so one TileWalk per worker serves any number of tiles.
#pragma once

#include <unordered_set>

#include "compiler/verify/active_intervals.hpp"
#include "compiler/verify/verify_internal.hpp"

namespace tarn::verify {

class TileWalk {
  public:
    explicit TileWalk(const Schedule& schedule, const TileBuckets& buckets)
        : schedule_(schedule), buckets_(buckets) {}

    // Returns the hazards of `tile` in key order, at most `cap` of them (the first ones).
    std::vector<KeyedHazard> run(std::uint16_t tile, std::size_t cap);

  private:
    struct PendingWrite {
        std::size_t local{};
        ByteRange bytes;
        std::size_t item{};
    };
    // A protection switching at the start of a phase: ends before starts, as a phase's
    // protection begins after the previous one's has ended.
    struct Switch {
        std::size_t phase{};
        bool on{};
        std::uint32_t slot{};
    };
    struct PairHash {
        std::size_t operator()(const std::pair<std::size_t, std::size_t>& pair) const noexcept {
            return std::hash<std::size_t>{}(pair.first * 0x9E3779B97F4A7C15ull ^ pair.second);
        }
    };

    void resolve_writes();
    void build_protection();
    void sort_switches();
    void walk_phase(std::size_t phase, std::span<const TileItem> items);
    void walk_send(std::size_t phase, const TileItem& item);
    void walk_receive(std::size_t phase, const TileItem& item, std::size_t landing);
    void walk_command(std::size_t phase, const TileItem& item, std::size_t home);
    void check_writes(std::size_t phase);
    void check_reads(std::size_t phase);
    void note_read(std::size_t local, ByteRange bytes);
    void report_overlap(std::size_t phase, std::uint8_t section, const PendingWrite& write,
                        std::size_t other, ByteRange bytes);
    [[nodiscard]] bool holds(std::size_t local, std::size_t phase, bool by_exchange) const;
    [[nodiscard]] bool container_live(std::size_t local) const;
    [[nodiscard]] HazardSubject subject(std::size_t local, ByteRange bytes) const;

    const Schedule& schedule_;
    const TileBuckets& buckets_;

    // The tile being walked.
    std::uint16_t tile_{};
    std::vector<TileAllocation> allocations_;
    std::span<const std::size_t> positions_;
    std::vector<TileItem> items_;
    HazardSink sink_{0};

    TensorIndex index_;
    // The allocation each item writes, NO_ALLOCATION where none (and for a Send).
    std::vector<std::size_t> item_writes_;
    std::vector<bool> written_;
    HomeClasses classes_;
    HomeScratch home_scratch_;
    // The tile's protectable allocations by address, switched on while protected.
    ActiveIntervals protection_;
    std::vector<Interval> intervals_;
    std::vector<Switch> switches_;
    std::vector<Switch> sorted_switches_;
    std::size_t next_switch_{0};
    // The phase an allocation was last written in, NO_PHASE before its first write.
    std::vector<std::size_t> stamp_;
    std::vector<PendingWrite> writes_;
    // The reads of the current phase that a write of the same phase could still hit.
    std::vector<Interval> reads_;
    ActiveIntervals read_set_;
    std::unordered_set<std::pair<std::size_t, std::size_t>, PairHash> reported_;
};

}  // namespace tarn::verify

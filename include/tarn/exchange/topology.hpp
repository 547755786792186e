// The fabric: logical-to-physical tile numbering and the timing of data between tiles.
//
// Schedules name tiles by logical number; the fabric by physical number, whose bits
// encode the lane (bits 0-1), the raw column 0-15 (bits 2-5, the two halves of the card
// numbered mirror-wise, bit 5 the half) and the row 0-22 (bits 6-10). The timing
// functions read those bits, so they are only meaningful for numbers laid out that way;
// for any other 32-bit value they still return without fault. A Topology is immutable:
// the only one is the brisa card's, built once on first use and shared read-only by every
// thread (Topology::brisa returns a reference to it; copies are independent values).
// No Topology can be built from a caller's table, so the timing functions' layout
// assumption always holds for the tiles a Topology hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "tarn/exchange/error.hpp"
#include "tarn/exchange/plans.hpp"

namespace tarn::exchange {

class Topology {
  public:
    // Returns the brisa card (1472 tiles, entry i = brisa_logical_to_physical(i)), built
    // once per process; thread-safe.
    [[nodiscard]] static const Topology& brisa();

    // Returns the number of tiles, the length of the table.
    [[nodiscard]] std::size_t tile_count() const noexcept;
    // Returns the physical number of `logical`, or Tile(logical) when logical >= tile_count().
    [[nodiscard]] Result<std::uint16_t> physical(std::uint16_t logical) const;
    // Returns the whole table: entry i is the physical number of logical tile i.
    [[nodiscard]] std::span<const std::uint16_t> logical_to_physical() const noexcept;

    // Returns the rows that move `count` words from `sender_logical` to `receiver_logical`,
    // timed so the data reaches the receiver's multiplexer at cycle 112; the sender row lasts
    // max(6, 112 - time_to_mux + count) cycles, the finalized receiver row
    // 170 + 2 * receiver row + count. Errors, checked in this order: Count(count),
    // DuplicateTile, Tile(sender), Tile(receiver), Schedule("sender delay").
    // Emits DEBUG "assembled point-to-point exchange" on success.
    [[nodiscard]] Result<Plan> point_to_point(std::uint16_t sender_logical,
                                              std::uint16_t receiver_logical,
                                              std::uint32_t count) const;

    // Returns the rows that move `count` words from `sender_logical` to every tile of
    // `receiver_logical` (rows in that order) with one send starting at the earliest cycle
    // every receiver can take plus `schedule_offset`. Errors, checked in this order:
    // Count(count), Tile(sender), ReceiverSet (empty, repeated, the sender, or out of range),
    // Schedule("multicast start cycle"), Schedule("multicast receive cycle").
    // Emits DEBUG "assembled multicast exchange" on success.
    [[nodiscard]] Result<MulticastPlan> multicast(std::uint16_t sender_logical,
                                                  std::span<const std::uint16_t> receiver_logical,
                                                  std::uint32_t count,
                                                  std::uint32_t schedule_offset) const;

    bool operator==(const Topology&) const = default;

  private:
    explicit Topology(std::vector<std::uint16_t> logical_to_physical);

    std::vector<std::uint16_t> logical_to_physical_;
};

// Prints the tile count, for diagnostics.
std::ostream& operator<<(std::ostream& out, const Topology& topology);

// Returns the brisa card's physical number of `logical`: a serpentine over 32 column
// blocks of 23 rows of tile pairs (odd blocks run bottom to top).
[[nodiscard]] std::uint16_t brisa_logical_to_physical(std::uint16_t logical) noexcept;
// Returns the signed distance from `source` to `destination` in fabric steps (6 per
// column); within -47..47 between distinct brisa tiles.
[[nodiscard]] std::int32_t route_displacement(std::uint32_t source,
                                              std::uint32_t destination) noexcept;
// Returns the send direction code: 1 when route_displacement >= 1, else 2.
[[nodiscard]] std::uint32_t direction(std::uint32_t source, std::uint32_t destination) noexcept;
// Returns the cycles from the start of a send on `source` until its data reaches the input
// multiplexer of `destination`; may be negative; within -78..112 between distinct brisa tiles.
[[nodiscard]] std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) noexcept;

}  // namespace tarn::exchange

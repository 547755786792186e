// The schedule one block of an encoder stack is planned in, apart from the growing stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarn/memory.hpp"
#include "tarn/row_shard_gather.hpp"
#include "tarn/schedule.hpp"

namespace tarn::encoder_detail {

// Every composer scans all of its parent's allocations, so appending block after block to
// one growing schedule costs time quadratic in the number of blocks. A block only needs to
// know which bytes are taken and when: its input shards exactly, and everything else as
// "taken before now" (storage that has ended) or "taken for good" (resident parameters).
// The workspace holds the input's allocations and, per tile, the merged byte ranges of
// those two kinds as stand-in allocations, after placeholder phases that keep the phase
// numbering. Both stand-ins cover at least the real bytes in every phase a composer may
// ask about (from the current phase on, or the whole program for resident storage), so
// whatever the block places in the workspace is free in the real schedule too.
//
// The byte ranges are kept from block to block: an allocation the stack holds is sorted
// once, when it first appears, except the few that outlive the stack's last phase without
// being resident, which are looked at again for every block. Merged ranges are a union, so
// the stand-ins are the same as if every allocation were sorted anew.
class StackWorkspace {
  public:
    // Fills `schedule()` for the next block of `real`, whose input is `input`.
    void open(const Schedule& real, const std::vector<RowShardPlacement>& input);
    // The schedule the next block is planned in.
    [[nodiscard]] Schedule& schedule() { return schedule_; }
    // Moves the block planned in `schedule()` into `real`: the input's edited lifetimes,
    // the new phases and allocations, and the peak SRAM. `blocks_left` (after this one)
    // sizes `real` once for the blocks still to come.
    void merge_into(Schedule& real, std::size_t blocks_left);

    // Where a real allocation goes when a block is opened: among the block's input, into
    // its tile's ended or resident byte ranges, onto the pending list, or nowhere (it holds
    // no byte of any tile in any phase).
    enum class Place : std::uint8_t { Nowhere, Input, Ended, Forever, Pending };
    struct Sorted {
        Place place{Place::Nowhere};
        std::uint16_t tile{};
        OccupiedInterval bytes;
    };

  private:
    Schedule schedule_;
    // Scratch kept from block to block, so that each block sorts in memory already in use.
    std::vector<std::size_t> candidates_;
    std::vector<Sorted> sorted_;
    // Where the workspace's first allocations came from in the real schedule.
    std::vector<std::size_t> kept_;
    // Real allocations that ended or stay for good, merged per tile.
    std::vector<OccupiedList> ended_;
    std::vector<OccupiedList> forever_;
    // Real allocations that outlived the real schedule when last looked at.
    std::vector<std::size_t> pending_;
    // Real allocations from this position on have not been looked at yet.
    std::size_t unseen_{};
    std::size_t largest_tensor_{};
    std::size_t stand_ins_{};
    std::size_t phases_{};
};

}  // namespace tarn::encoder_detail

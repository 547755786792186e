/*
 * Rejects a block list in which two blocks name the same tensor on the same tile.
 */
#include "block_list.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "tarn/lowering.hpp"

namespace tarn::gemm_detail {

Result<void> check_distinct_blocks(std::span<const BlockPlacement> blocks, std::string_view what) {
    // Membership only: the first repeat in list order is reported.
    std::unordered_set<TensorLocation, TensorLocationHash> seen;
    seen.reserve(blocks.size());
    for (const BlockPlacement& block : blocks) {
        // insert reports false in .second on a repeat. For example, (5, tile 2), (7, tile 0), (5,
        // tile 2) fails at the third block.
        if (!seen.insert(TensorLocation{block.tensor, block.tile}).second) {
            return graph_error(fmt::format("{} name tensor {} on tile {} twice", what,
                                           block.tensor.value, block.tile));
        }
    }
    // An empty list passes.
    return {};
}

}  // namespace tarn::gemm_detail

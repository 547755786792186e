// Checks on caller-supplied block lists shared by the composers that take them.
#pragma once

#include <span>
#include <string_view>

#include "tarn/error.hpp"
#include "tarn/gemm.hpp"

namespace tarn::gemm_detail {

// Fails with Graph "{what} name tensor {} on tile {} twice" at the first block, in list
// order, whose tensor and tile an earlier block of `blocks` already names. A block listed
// twice is sent twice into one staging region or has its kernel run on it twice; both
// only surface much later (a refused exchange, or silently doubled data), so composers
// reject such lists before building anything.
Result<void> check_distinct_blocks(std::span<const BlockPlacement> blocks, std::string_view what);

}  // namespace tarn::gemm_detail

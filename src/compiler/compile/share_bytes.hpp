// The 32-bit size of one tile's share, shared by the compile driver and the memory plan.
#pragma once

#include <cstdint>

#include "tarn/compile.hpp"

namespace tarn::detail {

// Returns local_bytes() as an SRAM size, or Graph "tensor {name} size overflow" when the
// share (or the tensor's byte size) does not fit 32 bits.
Result<std::uint32_t> share_bytes(const Tensor& tensor, const Layout& layout);

}  // namespace tarn::detail

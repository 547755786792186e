/*
 * Narrows a tensor's per-tile byte count from local_bytes() to 32 bits. A missing count and a
 * count above 32 bits both become the same size-overflow graph error.
 */
#include "compiler/compile/share_bytes.hpp"

#include <fmt/format.h>

#include "tarn/checked.hpp"

namespace tarn::detail {

Result<std::uint32_t> share_bytes(const Tensor& tensor, const Layout& layout) {
    auto bytes = local_bytes(tensor, layout);
    std::optional<std::uint32_t> narrowed;
    if (bytes) {
        narrowed = narrow<std::uint32_t>(*bytes);
    }
    if (!narrowed) {
        return graph_error(fmt::format("tensor {} size overflow", tensor.name));
    }
    return *narrowed;
}

}  // namespace tarn::detail

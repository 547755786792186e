#include <algorithm>

#include "tarn/checked.hpp"
#include "tarn/compile.hpp"

namespace tarn {

namespace {

constexpr std::size_t BYTES_PER_TILE = 1024;
constexpr std::uint32_t GRAPH_ALIGNMENT = 16;
constexpr std::size_t PARALLEL_ELEMENTS = 96;

// Returns the tensor's byte size, or nullopt when it overflows a machine word.
std::optional<std::size_t> tensor_bytes(const Tensor& tensor) {
    auto elements = tensor.elements();
    if (!elements) {
        return std::nullopt;
    }
    return checked_mul(*elements, size(tensor.dtype));
}

}  // namespace

Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
    // An unrepresentable size is larger than any machine, so it takes every tile; the
    // share size check in compile() then reports it.
    std::size_t useful = tile_count;
    if (auto bytes = tensor_bytes(tensor)) {
        useful = std::min<std::size_t>(div_ceil(*bytes, BYTES_PER_TILE), tile_count);
    }
    useful = std::max<std::size_t>(useful, 1);

    Layout layout;
    layout.tensor = tensor.id;
    layout.tiles.reserve(useful);
    for (std::size_t tile = 0; tile < useful; ++tile) {
        // useful <= max(tile_count, 1), so every tile number fits 16 bits.
        layout.tiles.push_back(static_cast<std::uint16_t>(tile));
    }
    std::size_t rank = tensor.shape.size();
    if (tensor.kind == TensorKind::Weight && rank == 2) {
        layout.sharding = Sharding::Columns;
    } else if (rank > 2) {
        layout.sharding = Sharding::Heads;
    } else if (rank == 2) {
        layout.sharding = Sharding::Rows;
    } else {
        layout.sharding = Sharding::Replicated;
    }
    layout.alignment = GRAPH_ALIGNMENT;
    return layout;
}

std::optional<std::size_t> local_bytes(const Tensor& tensor, const Layout& layout) {
    auto bytes = tensor_bytes(tensor);
    if (!bytes || layout.tiles.empty()) {
        return std::nullopt;
    }
    return div_ceil(*bytes, layout.tiles.size());
}

std::uint8_t worker_count(const Tensor& tensor) {
    // An overflowing element count is certainly large enough to split.
    auto elements = tensor.elements();
    return !elements || *elements >= PARALLEL_ELEMENTS ? 6 : 1;
}

std::string_view operation_name(const OpKind& kind) {
    struct Name {
        std::string_view operator()(const OpKind::MatMul&) const { return "matmul"; }
        std::string_view operator()(const OpKind::Add&) const { return "add"; }
        std::string_view operator()(const OpKind::Mul&) const { return "mul"; }
        std::string_view operator()(const OpKind::Reshape&) const { return "reshape"; }
        std::string_view operator()(const OpKind::Transpose&) const { return "transpose"; }
        std::string_view operator()(const OpKind::LayerNorm&) const { return "layer_norm"; }
        std::string_view operator()(const OpKind::Softmax&) const { return "softmax"; }
        std::string_view operator()(const OpKind::Gelu&) const { return "gelu"; }
    };
    return std::visit(Name{}, kind.value);
}

}  // namespace tarn

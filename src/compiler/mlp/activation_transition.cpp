// The activation transition: GELU of one layer's result blocks into the next consumer's blocks.
#include <fmt/format.h>

#include <map>
#include <string>

#include "mlp_internal.hpp"
#include "tarn/checked.hpp"
#include "tarn/memory.hpp"

namespace tarn {

namespace {

constexpr std::uint8_t GELU_WORKERS = 6;

Label gelu_operation(const GemmDataType& data_type) {
    return data_type.is<GemmDataType::F32>() ? Label("gelu_c16_to_a8")
                                             : Label("gelu_f16_c16_to_a16");
}

bool same_layout(const BlockPlacement& a, const BlockPlacement& b) {
    return a.row_start == b.row_start && a.rows == b.rows && a.column_start == b.column_start &&
           a.columns == b.columns;
}

std::string decimal(std::size_t value) {
    return fmt::format_int(value).str();
}

// Hands out landing addresses in the exchange window, one packing cursor per destination
// tile. Several blocks may land on one tile (a multi-wave last layer homes two output
// blocks where the MLP output puts them on one tile); each gets its own bytes.
class StagingPacker {
  public:
    Result<std::uint32_t> place(std::uint16_t tile, std::uint32_t bytes) {
        if (cursors_.size() <= tile) {
            cursors_.resize(std::size_t{tile} + 1, TARN21_EXCHANGE_WINDOW_BASE);
        }
        std::uint32_t& cursor = cursors_[tile];
        // bytes is at most one transfer, so neither sum can wrap.
        const std::uint32_t end = cursor + bytes;
        if (end > TARN21_EXCHANGE_WINDOW_LIMIT) {
            return memory_error(
                fmt::format("MLP transition staging exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile,
                            end, TARN21_EXCHANGE_WINDOW_LIMIT));
        }
        const std::uint32_t address = cursor;
        cursor = align_u32(end, 32);
        return address;
    }

  private:
    std::vector<std::uint32_t> cursors_;
};

KernelCommand gelu_command(const BlockPlacement& source, const BlockPlacement& destination,
                           const Label& operation, const std::string& layer_text, const Label& role,
                           const std::string& label) {
    const std::uint32_t rows = source.rows;
    KernelCommand command{.tile = destination.tile,
                          .output = destination.tensor,
                          .inputs = {source.tensor, source.tensor},
                          .arguments = {rows, rows / GELU_WORKERS, rows % GELU_WORKERS},
                          .specialization = {.operation = operation,
                                             .shape = {source.rows, source.columns},
                                             .worker_count = GELU_WORKERS,
                                             .role = role,
                                             .alignment = 8},
                          .metadata = {}};
    auto& m = command.metadata;
    m.emplace("label", label);
    m.emplace("layer", layer_text);
    m.emplace("rows", decimal(source.rows));
    m.emplace("columns", decimal(source.columns));
    m.emplace("output_block_row", decimal(source.block_row));
    m.emplace("output_block_column", decimal(source.block_column));
    return command;
}

}  // namespace

Result<void> append_activation_transition(std::vector<Phase>& phases,
                                          std::vector<Allocation>& allocations,
                                          std::span<const BlockPlacement> source,
                                          std::span<const BlockPlacement> destination,
                                          std::size_t layer, GemmDataType data_type) {
    if (source.size() != destination.size()) {
        return graph_error("MLP activation block counts differ between layers");
    }
    const std::size_t exchange_phase = phases.size();
    const std::size_t compute_phase = exchange_phase + 1;
    const std::uint32_t element_bytes = data_type.element_bytes();
    const Label operation = gelu_operation(data_type);
    const std::string layer_text = decimal(layer);
    // One shared role and label text for every command of the transition.
    const Label role(fmt::format("layer-{}", layer));
    const std::string label = fmt::format("MLP layer {} GeLU", layer);

    // Built aside: the caller's lists change only once every block has been checked.
    Phase::Exchange exchange;
    Phase::Compute compute{.op = OpId{compute_phase}, .commands = {}};
    compute.commands.reserve(source.size());
    std::vector<Allocation> staging;
    StagingPacker packer;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const BlockPlacement& from = source[i];
        const BlockPlacement& to = destination[i];
        if (!same_layout(from, to)) {
            return graph_error("MLP activation block layouts differ between layers");
        }
        if (from.tile != to.tile) {
            const std::uint64_t wide_bytes =
                std::uint64_t{from.rows} * from.columns * element_bytes;
            if (wide_bytes > mlp_detail::MAX_TRANSFER_BYTES) {
                return mlp_detail::oversized_activation_error(wide_bytes);
            }
            const auto bytes = static_cast<std::uint32_t>(wide_bytes);
            auto address = packer.place(to.tile, bytes);
            if (!address) {
                return std::unexpected(std::move(address.error()));
            }
            exchange.transfers.push_back(Transfer{from.tile, to.tile, from.tensor, bytes});
            staging.push_back(Allocation{.tensor = from.tensor,
                                         .tile = to.tile,
                                         .address = *address,
                                         .size = bytes,
                                         .live_from = exchange_phase,
                                         .live_until = compute_phase,
                                         .kind = AllocationKind::ExchangeStaging{exchange_phase}});
        }
        // A block already on its destination tile is read in place.
        compute.commands.push_back(gelu_command(from, to, operation, layer_text, role, label));
    }

    allocations.insert(allocations.end(), staging.begin(), staging.end());
    phases.emplace_back(std::move(exchange));
    phases.emplace_back(std::move(compute));
    return {};
}

}  // namespace tarn

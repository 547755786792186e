// The activation transition: GELU of one layer's result blocks into the next consumer's blocks.
#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "compiler/gemm/block_list.hpp"
#include "compiler/memory/occupied.hpp"
#include "mlp_internal.hpp"
#include "tarn/checked.hpp"
#include "tarn/lowering.hpp"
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

// Hands out landing addresses in the exchange window of each destination tile, lowest
// first at 32-byte boundaries, clear of everything that tile holds there while the
// transition runs. Several blocks may land on one tile (a multi-wave last layer homes two
// output blocks where the MLP output puts them on one tile); each gets its own bytes. A
// resident block may itself sit in the window when the data arena starts inside it, so
// packing blindly from the window base could land a block on top of it.
class StagingPlacer {
  public:
    // Gathers, for every tile in `tiles`, the window bytes that an allocation of
    // `allocations` holds during [live_from, live_until).
    StagingPlacer(std::span<const Allocation> allocations, std::size_t live_from,
                  std::size_t live_until, std::span<const std::uint16_t> tiles) {
        occupied_.reserve(tiles.size());
        for (const std::uint16_t tile : tiles) {
            occupied_.try_emplace(tile);
        }
        if (occupied_.empty()) {
            return;
        }
        for (const Allocation& allocation : allocations) {
            const auto found = occupied_.find(allocation.tile);
            if (found == occupied_.end()) {
                continue;
            }
            if (const auto part = memory_detail::occupied_part(allocation, live_from, live_until,
                                                               TARN21_EXCHANGE_WINDOW_BASE,
                                                               TARN21_EXCHANGE_WINDOW_LIMIT)) {
                found->second.push_back(*part);
            }
        }
        for (auto& [tile, list] : occupied_) {
            memory_detail::normalize_occupied(list);
        }
    }

    // Returns the landing address of `bytes` on `tile` (one of the constructor's tiles)
    // and records the block.
    Result<std::uint32_t> place(std::uint16_t tile, std::uint32_t bytes) {
        OccupiedList& list = occupied_.at(tile);
        const MemoryConstraint window{.base = TARN21_EXCHANGE_WINDOW_BASE,
                                      .limit = TARN21_EXCHANGE_WINDOW_LIMIT,
                                      .alignment = 32,
                                      .placement = MemoryPlacement::Low};
        auto address = allocate_from_occupied(list, bytes, window);
        if (address) {
            return address;
        }
        // Nothing fits: report where the block would end above the highest occupied byte.
        // The list is sorted with ascending ends inside the window, and bytes is at most
        // one transfer, so neither sum can wrap.
        const std::uint32_t top = list.empty() ? TARN21_EXCHANGE_WINDOW_BASE : list.back().end;
        const std::uint32_t end = align_u32(top, 32) + bytes;
        return memory_error(
            fmt::format("MLP transition staging exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile, end,
                        TARN21_EXCHANGE_WINDOW_LIMIT));
    }

  private:
    // Looked up by tile only, never iterated into a result.
    std::unordered_map<std::uint16_t, OccupiedList> occupied_;
};

KernelCommand gelu_command(const BlockPlacement& source, const BlockPlacement& destination,
                           const Label& operation, std::size_t layer, const Label& role,
                           const Label& label) {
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
    command.metadata = {{"label", label},
                        {"layer", layer},
                        {"rows", source.rows},
                        {"columns", source.columns},
                        {"output_block_row", source.block_row},
                        {"output_block_column", source.block_column}};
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
    if (auto distinct = gemm_detail::check_distinct_blocks(source, "MLP activation sources");
        !distinct) {
        return distinct;
    }
    if (auto distinct =
            gemm_detail::check_distinct_blocks(destination, "MLP activation destinations");
        !distinct) {
        return distinct;
    }
    const std::size_t exchange_phase = phases.size();
    const std::size_t compute_phase = exchange_phase + 1;
    const std::uint32_t element_bytes = data_type.element_bytes();
    const Label operation = gelu_operation(data_type);
    // One shared role and label text for every command of the transition.
    const Label role(fmt::format("layer-{}", layer));
    const Label label(fmt::format("MLP layer {} GeLU", layer));

    // Built aside: the caller's lists change only once every block has been checked.
    Phase::Exchange exchange;
    Phase::Compute compute{.op = OpId{compute_phase}, .commands = {}};
    compute.commands.reserve(source.size());
    std::vector<Allocation> staging;
    std::vector<std::uint16_t> staging_tiles;
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i].tile != destination[i].tile) {
            staging_tiles.push_back(destination[i].tile);
        }
    }
    // The staging is read in the compute phase, so it must stay clear through it.
    StagingPlacer placer(allocations, exchange_phase, compute_phase + 1, staging_tiles);
    // One source tensor staged twice on a tile is two sends into one tensor region, which
    // the exchange refuses; the same tensor on two source tiles would do that.
    std::unordered_set<TensorLocation, TensorLocationHash> staged;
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
            if (!staged.insert(TensorLocation{from.tensor, to.tile}).second) {
                return graph_error(fmt::format("MLP activation sends tensor {} to tile {} twice",
                                               from.tensor.value, to.tile));
            }
            const auto bytes = static_cast<std::uint32_t>(wide_bytes);
            auto address = placer.place(to.tile, bytes);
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
        compute.commands.push_back(gelu_command(from, to, operation, layer, role, label));
    }

    allocations.insert(allocations.end(), staging.begin(), staging.end());
    phases.emplace_back(std::move(exchange));
    phases.emplace_back(std::move(compute));
    return {};
}

}  // namespace tarn

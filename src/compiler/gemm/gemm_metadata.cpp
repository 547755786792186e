#include "gemm_metadata.hpp"

#include <boost/container/small_vector.hpp>
#include <memory>
#include <string>
#include <vector>

#include "compiler/model/format_label.hpp"
#include "tarn/label.hpp"

namespace tarn::gemm_detail {

namespace {

enum class Kind : std::uint32_t { Expansion, Product, Copy };

// The first number holds the kind in its top bits and an output block or wave below; the
// second the inner block, or a copy's first row and row count.
constexpr std::uint32_t KIND_SHIFT = 30;
constexpr std::uint32_t INDEX_MASK = (std::uint32_t{1} << KIND_SHIFT) - 1;

// What the entries need of an output block.
struct OutputBlock {
    std::uint16_t block_row;
    std::uint16_t block_column;
    std::uint16_t row_start;
    std::uint16_t rows;
};

class GemmMetadataSource final : public MetadataSource {
  public:
    GemmMetadataSource(const GemmMetadataPlan& plan, std::span<const BlockPlacement> outputs)
        : plan_(plan),
          label_prefix_(plan.layer ? detail::format_label("MLP layer {}: ", *plan.layer) : Label()),
          expand_label_(
              detail::format_label("{}expand FP8 weights to FP16", label_prefix_.view())) {
        outputs_.reserve(outputs.size());
        for (const BlockPlacement& output : outputs) {
            outputs_.push_back(
                OutputBlock{output.block_row, output.block_column, output.row_start, output.rows});
        }
    }

    [[nodiscard]] CommandMetadata make(const Numbers& numbers) const override {
        return entries(numbers[0] >> KIND_SHIFT, numbers[0] & INDEX_MASK, numbers[1]);
    }

    // The entries of a command of kind `kind` of wave or output block `index`, with
    // `detail` its inner block, or its first row and row count.
    [[nodiscard]] CommandMetadata entries(std::uint32_t kind, std::size_t index,
                                          std::uint32_t detail) const {
        if (kind == static_cast<std::uint32_t>(Kind::Expansion)) {
            return expansion(index, detail);
        }
        // Only the planner names kinds and output blocks, always of its own plan; anything
        // else has no entries rather than someone else's.
        if (index >= outputs_.size()) {
            return {};
        }
        if (kind == static_cast<std::uint32_t>(Kind::Product)) {
            return product(wave_of(index), outputs_[index], detail);
        }
        if (kind == static_cast<std::uint32_t>(Kind::Copy)) {
            return copy(wave_of(index), outputs_[index],
                        static_cast<std::uint16_t>(detail & 0xffffU),
                        static_cast<std::uint16_t>(detail >> 16U));
        }
        return {};
    }

  private:
    // Waves take output blocks in order, one per tile.
    [[nodiscard]] std::size_t wave_of(std::size_t output) const {
        return plan_.tile_count != 0 ? output / plan_.tile_count : 0;
    }

    // The entries with the layer, when there is one; the constructor puts it in its place.
    [[nodiscard]] CommandMetadata tagged(std::span<const CommandMetadata::Entry> entries) const {
        if (!plan_.layer) {
            return CommandMetadata(entries);
        }
        boost::container::small_vector<CommandMetadata::Entry, 11> all;
        for (const CommandMetadata::Entry& entry : entries) {
            all.push_back(entry);
        }
        all.push_back({"layer", *plan_.layer});
        return CommandMetadata(std::span<const CommandMetadata::Entry>(all.data(), all.size()));
    }

    [[nodiscard]] CommandMetadata expansion(std::size_t wave, std::uint32_t inner) const {
        const CommandMetadata::Entry entries[] = {
            {"bytes", plan_.expanded_right_block_bytes},
            {"inner_block", inner},
            {"label", expand_label_},
            {"wave", wave},
        };
        return tagged(entries);
    }

    [[nodiscard]] CommandMetadata product(std::size_t wave, const OutputBlock& output,
                                          std::uint32_t inner) const {
        const CommandMetadata::Entry entries[] = {
            {"block_dimension", plan_.block_dimension},
            {"inner_block", inner},
            {"inner_block_dimension", plan_.inner_block_dimension},
            {"label",
             detail::format_label("{}GEMM block ({}, {}) inner block {}", label_prefix_.view(),
                                  output.block_row, output.block_column, inner)},
            {"output_block_column", output.block_column},
            {"output_block_row", output.block_row},
            {"output_bytes", output_bytes(output.rows)},
            {"row_start", output.row_start},
            {"rows", output.rows},
            {"wave", wave},
        };
        return tagged(entries);
    }

    [[nodiscard]] CommandMetadata copy(std::size_t wave, const OutputBlock& output,
                                       std::uint16_t row_offset, std::uint16_t rows) const {
        const std::size_t row_end = std::size_t{row_offset} + rows;
        const CommandMetadata::Entry entries[] = {
            {"bytes", output_bytes(rows)},
            {"label",
             detail::format_label("{}store GEMM block ({}, {}) rows {}..{}", label_prefix_.view(),
                                  output.block_row, output.block_column, row_offset, row_end)},
            {"output_block_column", output.block_column},
            {"output_block_row", output.block_row},
            {"row_start", std::size_t{output.row_start} + row_offset},
            {"rows", rows},
            {"wave", wave},
        };
        return tagged(entries);
    }

    // The bytes of `rows` rows of an output block; the plan checked that a whole block fits
    // in 32 bits.
    [[nodiscard]] std::uint32_t output_bytes(std::uint16_t rows) const {
        return std::uint32_t{plan_.block_dimension} * rows * plan_.element_bytes;
    }

    GemmMetadataPlan plan_;
    Label label_prefix_;
    Label expand_label_;
    std::vector<OutputBlock> outputs_;
};

}  // namespace

GemmMetadata::GemmMetadata(const GemmMetadataPlan& plan, std::span<const BlockPlacement> outputs,
                           std::size_t inner_blocks)
    : source_(std::make_unique<GemmMetadataSource>(plan, outputs)),
      deferred_(outputs.size() <= INDEX_MASK && inner_blocks <= UINT32_MAX) {}

CommandMetadata GemmMetadata::entries(std::uint32_t kind, std::size_t index,
                                      std::uint32_t detail) const {
    if (!deferred_) {
        return static_cast<const GemmMetadataSource*>(source_.get())->entries(kind, index, detail);
    }
    return {source_, {(kind << KIND_SHIFT) | static_cast<std::uint32_t>(index), detail}};
}

CommandMetadata GemmMetadata::expansion(std::size_t wave, std::size_t inner) const {
    return entries(static_cast<std::uint32_t>(Kind::Expansion), wave,
                   static_cast<std::uint32_t>(inner));
}

CommandMetadata GemmMetadata::product(std::size_t output, std::size_t inner) const {
    return entries(static_cast<std::uint32_t>(Kind::Product), output,
                   static_cast<std::uint32_t>(inner));
}

CommandMetadata GemmMetadata::copy(std::size_t output, std::uint16_t row_offset,
                                   std::uint16_t rows) const {
    return entries(static_cast<std::uint32_t>(Kind::Copy), output,
                   std::uint32_t{row_offset} | (std::uint32_t{rows} << 16U));
}

}  // namespace tarn::gemm_detail

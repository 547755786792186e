// Tile images and small helpers shared by the graph emulation tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "emulator/fabric/strict_exchange.hpp"
#include "emulator/graph_shares.hpp"
#include "emulator/kernel_registry.hpp"
#include "tarn/lowering.hpp"

namespace tarn::emulator {

inline constexpr std::size_t TILE_SRAM_BYTES = 0xe8000;

// Tile images created on first use, as the emulated card allocates them.
class TileImages {
  public:
    std::span<std::uint8_t> operator()(std::uint16_t tile) {
        auto& image = images_[tile];
        if (image.empty()) {
            image.resize(TILE_SRAM_BYTES);
        }
        return image;
    }
    [[nodiscard]] TileSram callback() {
        return [this](std::uint16_t tile) { return (*this)(tile); };
    }
    [[nodiscard]] const std::map<std::uint16_t, std::vector<std::uint8_t>>& images() const {
        return images_;
    }

  private:
    std::map<std::uint16_t, std::vector<std::uint8_t>> images_;
};

inline bool bitwise_equal(std::span<const float> a, std::span<const float> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// What one command did: computed its share exactly as expected, computed something else,
// or refused with an error.
struct CommandOutcome {
    std::uint16_t tile{};
    const LoweredComputeCommand* command{};
    std::optional<EmulationError> error;
    bool exact{};
};

// Runs a bound compiled graph phase by phase: an exchange phase copies each transfer's bytes
// from the source's Home copy into the destination's staging copy, a compute phase runs
// every command through the standard registry. A refused command gets the expected values
// of its share written instead, so that every later command is judged on right inputs.
inline std::vector<CommandOutcome> run_with_repair(const Schedule& schedule,
                                                   const LoweredSchedule& lowered,
                                                   const std::vector<std::vector<float>>& expected,
                                                   TileImages& images) {
    std::vector<CommandOutcome> outcomes;
    const AllocationIndex index(schedule.allocations);
    for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
        if (const auto exchange = schedule.phases[phase].exchange()) {
            for (const Transfer& transfer : exchange->transfers) {
                const std::uint32_t from =
                    *index.home_address(transfer.tensor, transfer.source_tile);
                auto candidates = index.at(transfer.tensor, transfer.destination_tile);
                while (const Allocation* staging = candidates.next()) {
                    if (staging->kind.staging() && staging->kind.staging()->phase == phase) {
                        auto source = images(transfer.source_tile).subspan(from, transfer.bytes);
                        std::copy(source.begin(), source.end(),
                                  images(transfer.destination_tile).begin() + staging->address);
                    }
                }
            }
            continue;
        }
        for (const LoweredTileProgram& program : lowered.tile_programs) {
            for (const LoweredTileStep& step : program.steps) {
                const auto compute = step.compute();
                if (!compute || compute->command->phase != phase) {
                    continue;
                }
                const LoweredComputeCommand& command = *compute->command;
                CommandOutcome outcome{program.tile, &command, std::nullopt, false};
                const auto arguments = decode_graph_arguments(
                    std::span(command.arguments.data(), command.arguments.size()),
                    command.inputs.size());
                const auto& values = expected[command.output.value];
                const auto share =
                    std::span(values).subspan(arguments->output.first, arguments->output.count);
                HostKernel kernel =
                    KernelRegistry::standard().find(command.specialization->operation.view());
                auto ran = kernel(KernelCall{command, program.tile, images(program.tile)});
                if (ran) {
                    outcome.exact = bitwise_equal(
                        read_floats(images(program.tile), command.output_address, share.size()),
                        share);
                } else {
                    outcome.error = ran.error();
                    write_floats(images(program.tile), command.output_address, share);
                }
                outcomes.push_back(outcome);
            }
        }
    }
    return outcomes;
}

}  // namespace tarn::emulator

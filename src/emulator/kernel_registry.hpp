// Host kernels by kernel name: the one place where a kernel name tarn emits meets the code
// that computes it on the host.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "tarn/emulate.hpp"
#include "tarn/lowering.hpp"

namespace tarn::emulator {

// One kernel command on one tile. A compute phase touches only its own tile's SRAM, so a
// kernel sees nothing else; every operand address of `command` is an offset into `sram`.
struct KernelCall {
    const LoweredComputeCommand& command;
    std::uint16_t tile{};
    std::span<std::uint8_t> sram;
    // Bytes of the allocations the output and each input resolved to (the same lookup
    // that gave their addresses), so a kernel can check its arguments against its
    // buffers; each range lies inside `sram`. Empty for a call built without a schedule.
    std::uint32_t output_bytes{};
    InlineVector<std::uint32_t, 2> input_bytes{};
};

using HostKernel = EmulationResult<void> (*)(const KernelCall&);

// Kernel names to host kernels. Built once, read by every tile's commands in parallel.
class KernelRegistry {
  public:
    // Registers `kernel` under `name`; a second registration of one name replaces nothing
    // and returns false, so two families cannot silently claim one kernel.
    bool add(std::string name, HostKernel kernel);
    // Returns the kernel registered under `name`, or nullptr.
    [[nodiscard]] HostKernel find(std::string_view name) const;
    // Returns the registry holding every kernel family of the library.
    [[nodiscard]] static const KernelRegistry& standard();

  private:
    std::map<std::string, HostKernel, std::less<>> kernels_;
};

}  // namespace tarn::emulator

/*
 * Maps kernel names to host kernel pointers, and on first use builds one shared registry that each
 * kernel family fills through its own register function.
 */
#include "emulator/kernel_registry.hpp"

#include <utility>

#include "emulator/kernels/attention_kernels.hpp"
#include "emulator/kernels/encoder_block_kernels.hpp"
#include "emulator/kernels/gemm_kernels.hpp"
#include "emulator/kernels/graph_kernels.hpp"
#include "emulator/kernels/mlp_kernels.hpp"
#include "emulator/kernels/rowwise_kernels.hpp"

namespace tarn::emulator {

bool KernelRegistry::add(std::string name, HostKernel kernel) {
    return kernels_.emplace(std::move(name), kernel).second;
}

HostKernel KernelRegistry::find(std::string_view name) const {
    // The transparent std::less<> comparator lets a string_view be looked up without building a
    // std::string.
    const auto found = kernels_.find(name);
    return found == kernels_.end() ? nullptr : found->second;
}

const KernelRegistry& KernelRegistry::standard() {
    // A function-local static is initialized exactly once, even under concurrent first calls, so
    // every caller shares the same built registry.
    static const KernelRegistry registry = [] {
        KernelRegistry built;
        // Each kernel family registers itself here, one call per family file.
        register_gemm_kernels(built);
        register_rowwise_kernels(built);
        register_attention_kernels(built);
        register_mlp_kernels(built);
        register_graph_kernels(built);
        register_encoder_block_kernels(built);
        return built;
    }();
    return registry;
}

}  // namespace tarn::emulator

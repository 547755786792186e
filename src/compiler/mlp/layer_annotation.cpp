// Layer annotation: which layer of the MLP every GEMM command belongs to.
#include <fmt/format.h>

#include "mlp_internal.hpp"

namespace tarn::mlp_detail {

void annotate_layer(Schedule& schedule, std::size_t layer) {
    const std::string layer_text = fmt::format_int(layer).str();
    const std::string prefix = fmt::format("MLP layer {}: ", layer);
    for (Phase& phase : schedule.phases) {
        auto* compute = phase.compute();
        if (compute == nullptr) {
            continue;
        }
        for (KernelCommand& command : compute->commands) {
            command.metadata.insert_or_assign("layer", layer_text);
            if (auto label = command.metadata.find("label"); label != command.metadata.end()) {
                label->second.insert(0, prefix);
            }
        }
    }
}

}  // namespace tarn::mlp_detail

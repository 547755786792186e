// Layer annotation: which layer of the MLP every GEMM command belongs to.
#include <fmt/format.h>

#include "mlp_internal.hpp"

namespace tarn::mlp_detail {

// Sets "layer" on every command of each compute phase and prefixes any existing label with the
// layer, so in layer 2 a label "x" becomes "MLP layer 2: x"; phases without a compute part are
// skipped.
void annotate_layer(Schedule& schedule, std::size_t layer) {
    const std::string prefix = fmt::format("MLP layer {}: ", layer);
    std::string label;
    for (Phase& phase : schedule.phases) {
        auto* compute = phase.compute();
        if (compute == nullptr) {
            continue;
        }
        for (KernelCommand& command : compute->commands) {
            command.metadata.set("layer", layer);
            if (const MetadataValue* old = command.metadata.value("label")) {
                // Assigning the prefix refills the buffer emptied by the previous move, so one
                // string serves every command.
                label = prefix;
                old->append_to(label);
                command.metadata.set("label", std::move(label));
            }
        }
    }
}

}  // namespace tarn::mlp_detail

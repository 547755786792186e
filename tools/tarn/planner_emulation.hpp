// `--emulate` for the attention, MLP, layer norm and encoder block subcommands: runs the plan on
// the host emulator with deterministic inputs and prints how far its output lies from the FP32
// reference, in the GEMM subcommand's words.
#pragma once

#include "emulation.hpp"
#include "tarn/attention.hpp"
#include "tarn/encoder_block.hpp"
#include "tarn/mlp.hpp"
#include "tarn/rowwise.hpp"

namespace tarn::tool {

// Each emulates its plan and prints the comparison with the reference computed in FP32 from
// the inputs as the card holds them: softmax(Q K^T / sqrt(d)) V for attention, matmul then
// GELU per layer for the MLP, layer_norm times gain plus bias for the layer norm. Returns
// the process exit status: 0, or 1 after printing the emulation error on standard error.
int emulate_attention(const FlashAttentionPlan& plan, const FlashAttentionConfig& config,
                      const EmulationOptions& options);
int emulate_mlp(const BlockedMlpPlan& plan, const BlockedMlpConfig& config,
                const EmulationOptions& options);
int emulate_layer_norm(const AffineLayerNormPlan& plan, const AffineLayerNormConfig& config,
                       float epsilon, const EmulationOptions& options);
// The encoder block or stack: the reference block (encoder_reference, applied once per
// layer) on the deterministic weights as the card holds them, gains 1 and biases 0, which
// is what the reference's plain layer norms and bias-free projections mean.
int emulate_encoder_block(const EncoderStackPlan& plan, const EncoderBlockConfig& config,
                          const EmulationOptions& options);

}  // namespace tarn::tool

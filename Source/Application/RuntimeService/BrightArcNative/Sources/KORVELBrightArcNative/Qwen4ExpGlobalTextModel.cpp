/*
 * Registers three child modules by name and forwards each computation to one of them. The names
 * must match those the checkpoint loader updates and the header's accessors look up.
 */
#include "KORVELBrightArcNative/Qwen4ExpGlobalTextModel.h"

#include "KORVELArray/ArrayError.h"
#include "KORVELBrightArcNative/Qwen4ExpPrequantized.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

Qwen4ExpGlobalTextModel::Qwen4ExpGlobalTextModel(const Qwen4ExpTextConfiguration& configuration,
                                                 const std::optional<Qwen4ExpQuantizationSpec>& quantization)
    : configuration_(configuration), quantization_(quantization) {
    // Only the check matters here, so the product is dropped; it runs before any child is built
    // from these sizes.
    if (!checkedMultiply(configuration.hiddenSize, configuration.hcCount)) throw mx::ArrayError("hidden size × streams overflows");
    if (quantization) {
        // Both variants share one name and are reached through embedTokens() as mx::Embedding, so
        // embed() need not know whether the table is packed.
        registerChild("embed_tokens", std::make_shared<Qwen4ExpPrequantizedEmbedding>(configuration.vocabSize, configuration.hiddenSize, *quantization));
    } else {
        registerChild("embed_tokens", std::make_shared<mx::Embedding>(configuration.vocabSize, configuration.hiddenSize));
    }
    registerChild("hyper_connection_mixer",
                  std::make_shared<Qwen4ExpGatedResidual>(configuration, 1e-6f, false, quantization, "", Qwen4ExpLayerBenchAblation::none));
    // Sizes are the embedding's in reverse: hidden vector in, one score per vocabulary entry out.
    registerChild("lm_head", qwen4ExpLinear(configuration.hiddenSize, configuration.vocabSize, false, quantization));
}

mx::Array Qwen4ExpGlobalTextModel::embed(const mx::Array& ids) const { return embedTokens()(ids); }

mx::Array Qwen4ExpGlobalTextModel::reduceHyperStreams(const mx::Array& streams) const { return hyperConnectionMixer().mixedInput(streams); }

mx::Array Qwen4ExpGlobalTextModel::logits(const mx::Array& hidden) const { return lmHead()(hidden); }

}  // namespace korvel::brightarc

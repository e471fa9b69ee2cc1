#pragma once

// The network's weights outside its decoder layers: the token embedding table, the mixer that
// reduces the final residual streams to one hidden vector, and the output head. Fixed after its
// load; several threads may compute with it while nobody changes it.

#include <cstdint>
#include <optional>

#include "KORVELArray/Linear.h"
#include "KORVELArray/Module.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELBrightArcNative/Qwen4ExpGatedResidual.h"
#include "KORVELBrightArcNative/Qwen4ExpQuantizationSpec.h"

namespace korvel::brightarc {

class Qwen4ExpGlobalTextModel final : public mx::Module {
public:
    // Children "embed_tokens" (plain, or packed with `quantization`), "hyper_connection_mixer"
    // (without injection) and "lm_head" (no bias), with zero placeholders. Throws mx::ArrayError
    // for sizes they refuse (an overflowing stream width among them).
    Qwen4ExpGlobalTextModel(const Qwen4ExpTextConfiguration& configuration, const std::optional<Qwen4ExpQuantizationSpec>& quantization);

    // Token ids [B, L] → [B, L, hiddenSize].
    mx::Array embed(const mx::Array& ids) const;
    // Streams [B, L, hiddenSize·hcCount] → [B, L, hiddenSize].
    mx::Array reduceHyperStreams(const mx::Array& streams) const;
    // Hidden [B, L, hiddenSize] → logits [B, L, vocabSize].
    mx::Array logits(const mx::Array& hidden) const;

    const Qwen4ExpTextConfiguration& configuration() const { return configuration_; }
    const std::optional<Qwen4ExpQuantizationSpec>& quantization() const { return quantization_; }
    mx::Embedding& embedTokens() const { return childAs<mx::Embedding>("embed_tokens"); }
    Qwen4ExpGatedResidual& hyperConnectionMixer() const { return childAs<Qwen4ExpGatedResidual>("hyper_connection_mixer"); }
    mx::Linear& lmHead() const { return childAs<mx::Linear>("lm_head"); }

private:
    Qwen4ExpTextConfiguration configuration_;
    std::optional<Qwen4ExpQuantizationSpec> quantization_;
};

}  // namespace korvel::brightarc

/*
 * Wires the generation interface to the resident runtime, resolving the tokenizer bridge once at
 * construction, so any other tokenizer type fails before a request begins.
 */
#include "KORVELBrightArcNative/KORVELFlashGenerationRuntime.h"

#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELModels/TokenizerBridge.h"

namespace korvel::brightarc {

namespace {

const KORVELTokenizer* upstreamOf(const std::shared_ptr<const models::Tokenizer>& tokenizer) {
    const auto* bridge = dynamic_cast<const models::TokenizerBridge*>(tokenizer.get());
    if (bridge == nullptr) throw KORVELFlashError("tokenizer_configuration");
    // Not owning: the upstream tokenizer must outlive this pointer.
    return &bridge->upstream();
}

}  // namespace

KORVELFlashResidentRuntime::KORVELFlashResidentRuntime(PellarBrightArcRuntime42& runtime)
    : runtime_(runtime), tokenizer_(upstreamOf(runtime.tokenizer())) {}

}  // namespace korvel::brightarc

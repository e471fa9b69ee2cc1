/*
 * Decides which thinking switch, if any, the chat template sees, and refuses combinations the
 * model does not take. The model ID is tested first, since it settles which rules apply.
 */
#include "KORVELRuntimeEngine/TemplateContext.h"

#include "KORVELRuntimeEngine/EngineError.h"
#include "KORVELRuntimeEngine/RuntimeModelIDs.h"

namespace korvel::runtime {

namespace {

bool usesAdapter(const std::optional<KORVELReasoningOutputContract>& contract, KORVELReasoningRuntimeAdapter adapter) {
    return contract && contract->runtimeAdapter == adapter;
}

JSON thinkingContext(bool enabled) { return JSON{{"enable_thinking", enabled}}; }

}  // namespace

std::optional<JSON> templateContext(std::string_view modelID, const std::optional<KORVELReasoningOutputContract>& reasoningContract,
                                    std::optional<bool> modelThinkingEnabled) {
    if (modelID == RuntimeModelIDs::nemotron) {
        // The presence test is needed because `usesAdapter` is also false without a contract,
        // which is accepted here.
        if (reasoningContract && !usesAdapter(reasoningContract, KORVELReasoningRuntimeAdapter::nemotronThinking)) {
            throw EngineError(EngineError::Case::unsupportedModelIdentity);
        }
        return thinkingContext(modelThinkingEnabled == true);
    }
    // Tests presence, not value, so an explicit false is refused too.
    if (modelThinkingEnabled) throw EngineError(EngineError::Case::unsupportedModelIdentity);
    if (usesAdapter(reasoningContract, KORVELReasoningRuntimeAdapter::gemmaThoughtChannel)) return thinkingContext(true);
    return std::nullopt;
}

}  // namespace korvel::runtime

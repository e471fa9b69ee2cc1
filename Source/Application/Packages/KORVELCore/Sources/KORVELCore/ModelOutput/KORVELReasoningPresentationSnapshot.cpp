/*
 * Derives the runtime's reasoning request from a captured snapshot and converts the snapshot to
 * and from JSON. Decoding leaves the contract unchecked, so runtimeRequest() tests it through
 * supportsSeparation() before reading its adapter.
 */
#include "KORVELCore/ModelOutput/KORVELReasoningPresentationSnapshot.h"

namespace korvel {

std::optional<RuntimeReasoningRequest> KORVELReasoningPresentationSnapshot::runtimeRequest() const {
    if (!contract || !contract->supportsSeparation()) return std::nullopt;
    const auto adapter = contract->runtimeAdapter;
    if (adapter == KORVELReasoningRuntimeAdapter::nemotronThinking || adapter == KORVELReasoningRuntimeAdapter::qwenFlashThinking) {
        // Used only when the snapshot holds no switch, as after decoding JSON without that key:
        // qwenFlashThinking then defaults to true and nemotronThinking to false. A stored false
        // still wins over the default of true.
        const bool defaultSwitch = adapter == KORVELReasoningRuntimeAdapter::qwenFlashThinking;
        return RuntimeReasoningRequest{true, contract->version, modelThinkingEnabled.value_or(defaultSwitch)};
    }
    // Reached by the remaining adapters and by taggedText contracts, which name no adapter. Their
    // request leaves the thinking switch empty.
    if (!enabled) return std::nullopt;
    return RuntimeReasoningRequest{true, contract->version, std::nullopt};
}

JSON toJSON(const KORVELReasoningPresentationSnapshot& snapshot) {
    return JSONObjectWriter()
        .field("enabled", snapshot.enabled)
        .field("reasoningPanelExpanded", snapshot.reasoningPanelExpanded)
        .field("includeReasoningInExports", snapshot.includeReasoningInExports)
        .field("retainRawModelStreamForDiagnostics", snapshot.retainRawModelStreamForDiagnostics)
        .optional("contract", snapshot.contract)
        .optional("modelThinkingEnabled", snapshot.modelThinkingEnabled)
        .take();
}

void fromJSON(const JSON& json, KORVELReasoningPresentationSnapshot& out) {
    const JSONObjectReader reader(json);
    // Fields are read into a local value and assigned at the end, so a read that throws leaves
    // `out` as it was.
    KORVELReasoningPresentationSnapshot value;
    reader.required("enabled", value.enabled);
    reader.required("reasoningPanelExpanded", value.reasoningPanelExpanded);
    reader.required("includeReasoningInExports", value.includeReasoningInExports);
    reader.required("retainRawModelStreamForDiagnostics", value.retainRawModelStreamForDiagnostics);
    reader.optional("contract", value.contract);
    reader.optional("modelThinkingEnabled", value.modelThinkingEnabled);
    out = std::move(value);
}

}  // namespace korvel

/*
 * Freezes the reasoning preferences into a per-turn snapshot and clears most of them again on
 * request. Capturing only reads the defaults and copies the contract without validating it, so an
 * unusable contract is dealt with later by the snapshot's users.
 */
#include "KORVELCore/ModelOutput/KORVELReasoningPreferenceKeys.h"

namespace korvel {

KORVELReasoningPresentationSnapshot captureReasoningPresentation(const UserDefaults& defaults, bool reasoningOutputFeatureEnabled,
                                                                 const std::optional<KORVELReasoningOutputContract>& contract,
                                                                 bool sessionBrightArcThinkingEnabled) {
    using Keys = KORVELReasoningPreferenceKeys;
    KORVELReasoningPresentationSnapshot snapshot;
    snapshot.contract = contract;
    // Both the feature and the user's preference must be on; the other preferences are captured as
    // they stand, even when this ends up false.
    snapshot.enabled = reasoningOutputFeatureEnabled && defaults.flag(Keys::separatesReasoning);
    snapshot.reasoningPanelExpanded = defaults.flag(Keys::reasoningPanelExpanded);
    snapshot.includeReasoningInExports = defaults.flag(Keys::includeReasoningInExports);
    snapshot.retainRawModelStreamForDiagnostics = defaults.flag(Keys::retainRawModelStreamForDiagnostics);
    // For other adapters, or with no contract, the switch stays empty. An unset nemotron
    // preference is stored as an explicit false, so runtimeRequest() does not fall back to its own
    // default for a captured turn.
    if (contract && contract->runtimeAdapter == KORVELReasoningRuntimeAdapter::nemotronThinking) {
        snapshot.modelThinkingEnabled = defaults.flag(Keys::nemotronThinkingEnabled);
    } else if (contract && contract->runtimeAdapter == KORVELReasoningRuntimeAdapter::qwenFlashThinking) {
        snapshot.modelThinkingEnabled = sessionBrightArcThinkingEnabled;
    }
    return snapshot;
}

void removeReasoningPresentationPreferences(UserDefaults& defaults) {
    using Keys = KORVELReasoningPreferenceKeys;
    for (const auto key : {Keys::separatesReasoning, Keys::reasoningPanelExpanded, Keys::includeReasoningInExports,
                           Keys::retainRawModelStreamForDiagnostics}) {
        defaults.remove(key);
    }
}

}  // namespace korvel

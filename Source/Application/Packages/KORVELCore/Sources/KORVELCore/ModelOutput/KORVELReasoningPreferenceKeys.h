#pragma once

#include <optional>
#include <string_view>

#include "KORVELCore/ModelOutput/KORVELReasoningPresentationSnapshot.h"
#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

// The user-default keys of reasoning presentation. Every value is a Boolean, false when unset.
struct KORVELReasoningPreferenceKeys {
    static constexpr std::string_view separatesReasoning = "advanced.separateModelReasoning";
    static constexpr std::string_view reasoningPanelExpanded = "advanced.reasoningPanelExpanded";
    static constexpr std::string_view includeReasoningInExports = "advanced.includeReasoningInExports";
    static constexpr std::string_view retainRawModelStreamForDiagnostics = "advanced.retainRawModelStreamForDiagnostics";
    static constexpr std::string_view nemotronThinkingEnabled = "advanced.nemotronThinkingEnabled";
};

// Captures the snapshot for one assistant turn from the current preferences. `contract` is the
// catalogue contract of the turn's model and revision, if any; `sessionBrightArcThinkingEnabled`
// is the thinking switch of the Session's BrightArc configuration (false when it has none).
KORVELReasoningPresentationSnapshot captureReasoningPresentation(const UserDefaults& defaults, bool reasoningOutputFeatureEnabled,
                                                                 const std::optional<KORVELReasoningOutputContract>& contract,
                                                                 bool sessionBrightArcThinkingEnabled);

// With the reasoning-output feature switched off, the application clears the first four keys at
// launch so they read false again; the thinking switch stays.
void removeReasoningPresentationPreferences(UserDefaults& defaults);

}  // namespace korvel

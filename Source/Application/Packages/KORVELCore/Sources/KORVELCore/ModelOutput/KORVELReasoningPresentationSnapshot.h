#pragma once

#include <optional>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/ModelOutput/KORVELReasoningOutputContract.h"
#include "KORVELCore/Runtime/RuntimeReasoningRequest.h"

namespace korvel {

// The reasoning preferences and the model's contract as captured when an assistant turn starts.
// Stored with the turn; it does not follow later changes of the preferences.
struct KORVELReasoningPresentationSnapshot {
    bool enabled = false;
    bool reasoningPanelExpanded = false;
    bool includeReasoningInExports = false;
    bool retainRawModelStreamForDiagnostics = false;
    std::optional<KORVELReasoningOutputContract> contract;
    std::optional<bool> modelThinkingEnabled;

    // The request that travels in the command's `reasoning` field, or none. A model whose adapter
    // takes a thinking switch always receives one (its default when the snapshot holds none),
    // whatever `enabled` says; other models get a request only when separation is enabled and
    // the contract can separate.
    std::optional<RuntimeReasoningRequest> runtimeRequest() const;

    friend bool operator==(const KORVELReasoningPresentationSnapshot&, const KORVELReasoningPresentationSnapshot&) = default;
};

// The four Booleans always, then "contract" and "modelThinkingEnabled" when present.
JSON toJSON(const KORVELReasoningPresentationSnapshot& snapshot);
void fromJSON(const JSON& json, KORVELReasoningPresentationSnapshot& out);

}  // namespace korvel

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Attachments/KORVELAttachmentReference.h"
#include "KORVELCore/Context/KORVELContextStrategy.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Sessions/KORVELPersonaSnapshot.h"
#include "KORVELCore/Sessions/KORVELProviderTarget.h"
#include "KORVELCore/Sessions/KORVELRequestBudget.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The stored record of exactly what one request sent. Both turns of the request keep it, and a
// stored snapshot never changes: a retry or fallback derives a new one. Only the last five
// fields are meant to be assigned after construction (by the send pipeline); build snapshots
// through make() or a derivation so the persona-name rule holds.
struct KORVELRequestSnapshot {
    static constexpr std::int64_t currentSchemaVersion = 5;
    static constexpr std::string_view directTextMeasurementNote =
        "Exact tokenizer, validated context-window, and request-specific memory budgeting are not integrated in this increment.";
    static constexpr std::string_view noMemoryOmission =
        "Prior Session turns were not transmitted because the selected strategy was No memory.";
    static constexpr std::string_view noAttachmentsOmission = "No attachments were selected or transmitted.";

    std::int64_t schemaVersion = currentSchemaVersion;
    UUID requestID;
    Date capturedAt;
    std::string modelID;
    std::string modelRevision;
    KORVELContextStrategy contextStrategy = KORVELContextStrategy::noMemory;
    std::string directPrompt;
    std::string transmittedText;
    std::vector<UUID> includedTurnIDs;
    std::vector<KORVELAttachmentReference> attachmentReferences;
    std::optional<std::vector<RuntimeMediaReference>> mediaReferences;  // absent and empty differ
    KORVELGenerationParameters parameters;
    KORVELRequestBudget budget;
    std::vector<std::string> omissions;
    std::optional<UUID> retryOfRequestID;
    std::optional<UUID> includedSummaryID;
    std::optional<std::int64_t> contextAssemblyVersion;
    std::optional<UUID> fallbackFromRequestID;
    std::optional<std::string> fallbackFromModelID;
    std::optional<std::string> fallbackFromModelRevision;
    std::optional<RuntimeErrorCode> fallbackReasonCode;
    std::optional<std::string> fallbackReason;
    // Settable after construction:
    std::optional<KORVELProviderRequestIdentity> provider;
    std::optional<RuntimeBrightArcRequest> brightArc;
    std::optional<KORVELPersonaSnapshot> persona;
    std::optional<std::string> companionProviderInstructions;
    std::optional<std::string> userFriendlyName;

    // Construction: `fields` as given, except that an absent `userFriendlyName` takes the
    // persona's when a persona is present. Decoding does not apply this rule.
    static KORVELRequestSnapshot make(KORVELRequestSnapshot fields);

    // A request that sends `prompt` alone: no earlier turns, no attachments, no token values.
    static KORVELRequestSnapshot directTextNoMemory(const UUID& requestID, Date capturedAt, std::string modelID,
                                                    std::string modelRevision, std::string prompt, std::int64_t maxOutputTokens,
                                                    std::optional<UUID> retryOfRequestID);

    // A new request repeating this one; keeps everything, the schema version included.
    KORVELRequestSnapshot retried(const UUID& requestID, Date capturedAt, const UUID& retryOfRequestID) const;

    // A new request sending the same content to another model after this one failed. The budget
    // is kept as it was resolved for the old model; the effective output maximum goes back to
    // the requested one; Client and BrightArc identities are dropped.
    KORVELRequestSnapshot fallingBack(const UUID& requestID, Date capturedAt, std::string modelID, std::string modelRevision,
                                      RuntimeErrorCode reasonCode, std::string reason,
                                      std::optional<KORVELPersonaSnapshot> persona) const;

    // This request with its resolved output budget stamped in: both output maxima of the
    // parameters, and every token figure, the note, the reason codes (replaced whole) and the
    // memory evidence of the budget. The budget's size fields and every other field are kept;
    // rebuilt through make(), so an absent userFriendlyName takes the persona's.
    KORVELRequestSnapshot applying(const KORVELOutputBudgetResolution& outputBudget) const;

    // Every field; texts by canonical equivalence; lists in order.
    friend bool operator==(const KORVELRequestSnapshot& a, const KORVELRequestSnapshot& b);
};

// Keys are the field names. Required fields are always written (empty lists as []); optional
// ones only when present, so an empty `mediaReferences` writes [] and an absent one no key.
// Decoding checks types and enumeration texts only; `schemaVersion` is not checked.
JSON toJSON(const KORVELRequestSnapshot& snapshot);
void fromJSON(const JSON& json, KORVELRequestSnapshot& out);

}  // namespace korvel

template <>
struct std::hash<korvel::KORVELRequestSnapshot> {
    std::size_t operator()(const korvel::KORVELRequestSnapshot& snapshot) const;
};

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELCore/Context/KORVELContextBuildError.h"
#include "KORVELCore/Context/KORVELContextBuildPolicy.h"
#include "KORVELCore/Context/KORVELContextStrategy.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Sessions/KORVELPersonaSnapshot.h"
#include "KORVELCore/Sessions/KORVELRequestSnapshot.h"
#include "KORVELCore/Sessions/KORVELSession.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// Everything one send gives the context builder. `session` is borrowed for the call.
struct KORVELContextBuildArguments {
    UUID requestID{};
    Date capturedAt{};
    std::string modelID{};       // with the revision, also decides whether PDFs are read natively
    std::string modelRevision{};
    const KORVELSession& session;
    std::string directPrompt{};  // the user's message, transmitted unchanged
    KORVELContextStrategy strategy = KORVELContextStrategy::fullContext;
    std::int64_t maxOutputTokens = 0;
    std::vector<KORVELAcceptedAttachment> attachments{};  // the user's selection, in the user's order
    // Attachments of earlier turns the user removed from this request; never removes a selected one.
    std::unordered_set<UUID> excludedAutomaticAttachmentIDs{};
    KORVELPDFProcessingMode pdfProcessingMode = KORVELPDFProcessingMode::automatic;
    KORVELContextBuildPolicy policy = KORVELContextBuildPolicy::provisionalV1();
    std::optional<UUID> retryOfRequestID{};
    // Recorded in the snapshot only; none of these enters the transmitted text.
    std::optional<KORVELPersonaSnapshot> persona{};
    std::optional<std::string> companionProviderInstructions{};
    std::optional<KORVELCompanionCharacter> companionCharacter{};  // overrides the Session's for the label
    std::optional<std::string> userFriendlyName{};
};

// Turns one user message into the exact text sent to a model and the snapshot recording how it was
// made: which earlier turns travel (by strategy, within the policy's character ceiling), the
// attachments rendered into the message or sent as media, and a note for everything left out.
//
// A pure function of its arguments; safe on any thread. The character ceiling only limits earlier
// turns: the current request and its attachments are always sent whole, and the model's own token
// and memory limits are applied later.
class KORVELContextBuilder final {
public:
    static constexpr std::int64_t assemblyVersion = 4;
    static constexpr std::string_view measurementNote =
        "Context assembly used the explicit provisional prior-context selection policy. Accepted current request and "
        "attachment content are not rejected by that character policy; selected-model tokenizer, context-window, and "
        "request-memory budgeting remain authoritative.";

    // Throws KORVELContextBuildError: invalidPolicy before anything else; the PDF errors for the
    // first offending selected attachment, then for the first offending automatically added one.
    static KORVELRequestSnapshot buildSnapshot(const KORVELContextBuildArguments& arguments);

    KORVELContextBuilder() = delete;
};

}  // namespace korvel

/*
 * Derives a message card's header from one turn and renders it as text for copying. `resolve`
 * picks the labels by role, takes the model from the request's provider or from the local
 * catalogue, and fills state and duration for assistant turns only. `copyWithMetadata` then works
 * from those stored fields and the strings it is given, without going back to the turn.
 */
#include "Application/Workspace/SessionMessagePresentation.h"

#include <algorithm>
#include <vector>

#include "LocalModels/LocalModelAuditMetadata.h"

namespace korvel {

namespace {

std::string assistantName(std::optional<KORVELCompanionCharacter> character) {
    // No character means the `korvel` one, so the label falls back to that name.
    return std::string(displayName(character.value_or(KORVELCompanionCharacter::korvel)));
}

std::string verb(const KORVELTurn& turn) {
    if (turn.role == KORVELTurnRole::user) return "Sent";
    // Tested before the state, so the verb fits the time shown: a failed turn without a completion
    // time reads "Started", while its state label still says "Failed".
    if (!turn.completedAt) return "Started";
    switch (turn.state) {
        case KORVELTurnState::completed: return "Completed";
        case KORVELTurnState::cancelled: return "Stopped";
        case KORVELTurnState::failed: return "Failed";
        case KORVELTurnState::streaming: return "Started";
    }
    return {};
}

std::string stateName(KORVELTurnState state) {
    switch (state) {
        case KORVELTurnState::completed: return "Completed";
        case KORVELTurnState::streaming: return "Generating";
        case KORVELTurnState::cancelled: return "Stopped";
        case KORVELTurnState::failed: return "Failed";
    }
    return {};
}

}  // namespace

SessionMessagePresentation SessionMessagePresentation::resolve(const KORVELTurn& turn, const CuratedModelCatalogue* catalogue,
                                                               std::optional<KORVELCompanionCharacter> companionCharacter) {
    const bool isUser = turn.role == KORVELTurnRole::user;
    SessionMessagePresentation presentation;
    presentation.roleLabel = isUser ? "You" : assistantName(companionCharacter);
    presentation.modelID = turn.modelID;
    // The snapshot's provider decides here, not the Session's current target, so an old turn keeps
    // the connection it was sent with.
    if (turn.requestSnapshot && turn.requestSnapshot->provider) {
        const KORVELProviderRequestIdentity& provider = *turn.requestSnapshot->provider;
        presentation.modelDisplayName = provider.connectionName + " \u00B7 " + provider.target.modelID;
        presentation.modelRevision = provider.baseURL;
    } else {
        const auto metadata = LocalModelAuditMetadata::resolve(turn.modelID, turn.modelRevision, catalogue);
        // Without matching metadata the raw identifier stands in as the name.
        presentation.modelDisplayName = metadata ? metadata->displayName : turn.modelID;
        presentation.modelRevision = turn.modelRevision;
    }
    // Falls back to the creation time in the same case in which `verb` says "Started".
    presentation.timestampDate = isUser ? turn.createdAt : turn.completedAt.value_or(turn.createdAt);
    presentation.timestampVerb = verb(turn);
    if (!isUser) {
        presentation.stateLabel = stateName(turn.state);
        if (turn.completedAt) {
            const double difference = turn.completedAt->timeIntervalSinceReferenceDate - turn.createdAt.timeIntervalSinceReferenceDate;
            // The clock may be set back during a reply: created at 100.0 and completed at 98.5
            // gives -1.5, stored as 0.
            presentation.durationSeconds = std::max(0.0, difference);
        }
    }
    presentation.isAppModelDisclosure = turn.origin == KORVELTurnOrigin::appModelDisclosure;
    return presentation;
}

std::string SessionMessagePresentation::copyWithMetadata(std::string_view message, std::string_view localizedTimestamp,
                                                         const std::optional<std::string>& localizedDuration) const {
    std::vector<std::string> lines{roleLabel, "Model: " + modelDisplayName, timestampVerb + ": " + std::string(localizedTimestamp)};
    if (stateLabel) lines.push_back("State: " + *stateLabel);
    if (isAppModelDisclosure) lines.emplace_back("Source: KORVEL app information; no model request was sent");
    if (localizedDuration) lines.push_back("Duration: " + *localizedDuration);
    // The empty entry becomes the blank line once joined: "Sent: 10:00", "" and "Hi" end as "Sent:
    // 10:00\n\nHi".
    lines.emplace_back();
    lines.emplace_back(message);
    std::string text;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (index > 0) text += '\n';
        text += lines[index];
    }
    return text;
}

}  // namespace korvel

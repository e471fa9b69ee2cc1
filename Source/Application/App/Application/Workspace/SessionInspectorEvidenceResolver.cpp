/*
 * Finds turns and snapshots by scanning a Session's turns in stored order, so the first match
 * wins. A null turn gives null, so a failed `selectedTurn` can be passed straight on to the other
 * two.
 */
#include "Application/Workspace/SessionInspectorEvidenceResolver.h"

namespace korvel::SessionInspectorEvidenceResolver {

const KORVELTurn* selectedTurn(const std::optional<UUID>& turnID, const KORVELSession& session) {
    if (!turnID) return nullptr;
    for (const KORVELTurn& turn : session.turns) {
        // Points at the element itself, so the result holds only while that turn stays in place.
        if (turn.id == *turnID) return &turn;
    }
    return nullptr;
}

const KORVELTurn* assistantTurn(const KORVELTurn* turn, const KORVELSession& session) {
    if (turn == nullptr) return nullptr;
    if (turn->role == KORVELTurnRole::assistant) return turn;
    for (const KORVELTurn& candidate : session.turns) {
        if (candidate.role == KORVELTurnRole::assistant && candidate.requestID == turn->requestID) return &candidate;
    }
    return nullptr;
}

const KORVELRequestSnapshot* snapshot(const KORVELTurn* turn, const KORVELSession& session) {
    if (turn == nullptr) return nullptr;
    if (turn->requestSnapshot) return &*turn->requestSnapshot;
    for (const KORVELTurn& candidate : session.turns) {
        // A user turn without a snapshot does not end the search; a later one of the same request
        // can still supply it.
        if (candidate.role == KORVELTurnRole::user && candidate.requestID == turn->requestID && candidate.requestSnapshot) {
            return &*candidate.requestSnapshot;
        }
    }
    return nullptr;
}

}  // namespace korvel::SessionInspectorEvidenceResolver

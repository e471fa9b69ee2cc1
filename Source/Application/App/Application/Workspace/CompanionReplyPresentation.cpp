/*
 * Picks the newest turn of a role by searching the turns from the back, and compares identifiers
 * to tell whether it is new or hidden. It relies on the turns being stored oldest first.
 */
#include "Application/Workspace/CompanionReplyPresentation.h"

#include <algorithm>

namespace korvel {

bool CompanionReplyPresentation::hasNewUserTurn(const KORVELSession& session, const std::optional<UUID>& since) {
    const auto latest = std::find_if(session.turns.rbegin(), session.turns.rend(),
                                     [](const KORVELTurn& turn) { return turn.role == KORVELTurnRole::user; });
    if (latest == session.turns.rend()) return false;
    return !since || *since != latest->id;
}

bool CompanionReplyPresentation::showsPendingSubmission(const std::optional<UUID>& pending, const std::optional<UUID>& hiding) {
    if (!pending) return false;
    return !hiding || *hiding != *pending;
}

const KORVELTurn* CompanionReplyPresentation::visibleAssistant(const KORVELSession& session, const std::optional<UUID>& hiding) {
    const auto latest = std::find_if(session.turns.rbegin(), session.turns.rend(),
                                     [](const KORVELTurn& turn) { return turn.role == KORVELTurnRole::assistant; });
    if (latest == session.turns.rend()) return nullptr;
    // A hidden latest reply ends the search, so an older reply does not reappear in its place.
    if (hiding && *hiding == latest->id) return nullptr;
    // The pointer refers to an element of the turns vector and is valid only while that vector is
    // unchanged.
    return &*latest;
}

}  // namespace korvel

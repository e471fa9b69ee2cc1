/*
 * Checks whether a Session's model may be changed and carries out the change. A Session owned by
 * the companion goes to companionModelChoice_; others get a local model or a provider target.
 * selectSessionModel repeats the check itself, so callers need not ask first.
 */
#include "Application/Workspace/WorkspaceModel.h"

namespace korvel {

bool WorkspaceModel::canSelectSessionModel(const UUID& sessionID, const CompanionDesktopState& companion) const {
    assertOnMain();
    const KORVELSession* session = findSession(sessionID);
    if (session == nullptr || session->isArchived || isRequestActive(sessionID)) return false;
    // A selection issue of the companion blocks only the Session it owns.
    if (companionModelChoice_->ownsSession(*this, companion, sessionID) &&
        companionModelChoice_->companionModelSelectionIssue(*this, companion)) {
        return false;
    }
    return true;
}

bool WorkspaceModel::selectSessionModel(const CompanionModelChoice& choice, const UUID& sessionID, CompanionDesktopState& companion) {
    assertOnMain();
    if (!canSelectSessionModel(sessionID, companion)) return false;
    if (companionModelChoice_->ownsSession(*this, companion, sessionID)) {
        return companionModelChoice_->selectCompanionModel(*this, companion, choice);
    }
    if (companionModelIssue(choice)) return false;
    if (choice.kind == CompanionModelChoice::Kind::local) {
        const std::optional<CuratedModel> usable = usableCompanionLocalModel(choice);
        if (!usable) return false;
        return selectLocalModel(*usable, sessionID);
    }
    const std::optional<ProviderConnection> connection = providers_->connection(choice.connectionID);
    if (!connection) return false;
    // Stores the connection's current version with the target; canSend refuses the target once the
    // two differ.
    return selectProviderTarget(KORVELProviderTarget{choice.connectionID, choice.modelID, connection->version}, sessionID);
}

}  // namespace korvel

/*
 * Keeps a session's choice of local model as an id and revision pair, and resolves that pair back
 * to a catalogue entry. A change enters through selectLocalModel, which saves the session first
 * and then, if the choice differs and session workers exist, marks the session as resetting and
 * starts the release of its worker. resetSessionWorkerAfterSelection clears that mark and
 * publishes the outcome. While the mark is set, a further selection for the same session is
 * refused.
 */
#include "Application/Workspace/SessionWorkerLifecycleError.h"
#include "Application/Workspace/WorkspaceModel.h"

namespace korvel {

std::optional<CuratedModel> WorkspaceModel::selectedInstalledModel(const std::optional<UUID>& sessionID) const {
    assertOnMain();
    if (!sessionID) return std::nullopt;
    const KORVELSession* session = findSession(*sessionID);
    if (session == nullptr || session->providerTarget) return std::nullopt;
    if (!session->selectedModelID || !session->selectedModelRevision) return std::nullopt;
    const std::string& modelID = *session->selectedModelID;
    if (!localModels_->isInstalled(modelID) || localModels_->disabledModelIDs().contains(modelID)) return std::nullopt;
    const auto& catalogue = localModels_->catalogue();
    if (!catalogue) return std::nullopt;
    for (const CuratedModel& model : catalogue->models) {
        // Both halves must match: a session stored with revision A finds nothing once the
        // catalogue lists the same id with revision B.
        if (model.id == modelID && model.revision && *model.revision == *session->selectedModelRevision) return model;
    }
    return std::nullopt;
}

void WorkspaceModel::assignSelectedModel(const CuratedModel& model, const UUID& sessionID) {
    assertOnMain();
    // A model without a revision is not stored, because selectedInstalledModel needs the revision
    // to find it again.
    if (!model.revision || findSession(sessionID) == nullptr) return;
    const KORVELSession edited = editSession(sessionID, [&](KORVELSession& session) {
        session.selectedModelID = model.id;
        session.selectedModelRevision = model.revision;
        // selectedInstalledModel returns nothing while a provider target is set, so it has to go
        // for the local choice to count.
        session.providerTarget.reset();
        session.updatedAt = now();
    });
    (void)persist(edited);
}

bool WorkspaceModel::sessionSelectionMatches(const KORVELSession& session, const KORVELRequestSnapshot& requestSnapshot) {
    // A fallback request is compared with the model it replaced.
    const std::string& modelID = requestSnapshot.fallbackFromModelID ? *requestSnapshot.fallbackFromModelID : requestSnapshot.modelID;
    const std::string& revision =
        requestSnapshot.fallbackFromModelRevision ? *requestSnapshot.fallbackFromModelRevision : requestSnapshot.modelRevision;
    // An empty optional never equals a string, so a session without a selection does not match.
    return session.selectedModelID == modelID && session.selectedModelRevision == revision;
}

bool WorkspaceModel::selectLocalModel(const CuratedModel& model, const UUID& sessionID) {
    assertOnMain();
    if (!admitPersistenceMutation(sessionID)) return false;
    if (isFactoryResetInProgress()) return false;
    if (!localModels_->isInstalled(model.id) || localModels_->disabledModelIDs().contains(model.id)) return false;
    const KORVELSession* session = findSession(sessionID);
    if (session == nullptr || session->isArchived || isRequestActive(sessionID)) return false;
    if (resettingSessionWorkerIDs().contains(sessionID)) return false;

    // Read before assignSelectedModel rewrites these same fields. Choosing the same model and
    // revision again leaves the running worker alone.
    const bool unchanged =
        !session->providerTarget && session->selectedModelID == model.id && session->selectedModelRevision == model.revision;
    assignSelectedModel(model, sessionID);
    if (unchanged || !hasSessionWorkers()) return true;

    // The next load starts from a fresh process; the old model's memory goes with the worker.
    resettingSessionWorkerIDs.modify([&](auto& set) { set.insert(sessionID); });
    runtimeStatusesBySession.modify([&](auto& map) { map[sessionID] = RuntimeStatus::checking; });
    refreshRequestRuntimeStatus();
    performModelManagementOperation([this, sessionID] { return resetSessionWorkerAfterSelection(sessionID); });
    return true;
}

Task<void> WorkspaceModel::resetSessionWorkerAfterSelection(UUID sessionID) {
    assertOnMain();
    // The workspace may be destroyed during the wait below, so afterwards only this local may be
    // read until it shows that `this` still exists.
    const std::weak_ptr<WorkspaceModel*> weak = lifetime_;
    auto release = releaseSessionWorker(sessionID, false);
    const bool confirmed = co_await std::move(release);
    if (weak.expired()) co_return;  // the workspace went while the worker was released
    resettingSessionWorkerIDs.modify([&](auto& set) { set.erase(sessionID); });
    runtimeStatusesBySession.modify([&](auto& map) { map[sessionID] = confirmed ? RuntimeStatus::available : RuntimeStatus::unavailable; });
    refreshRequestRuntimeStatus();
    if (!confirmed) errorMessage.set(SessionWorkerLifecycleError().description());
}

}  // namespace korvel

/*
 * Switches Private Mode and moves Sessions to local models while it is on. Turning it on ends a
 * call on a Client Session, disconnects the running Client requests and makes a first pass over
 * the selected Session and the companion's conversation. If generations were cut off, a background
 * task waits for them and then makes a second pass that includes their Sessions. An epoch in the
 * workspace tells that task whether a newer switch has overtaken it. The stop method also serves
 * ordinary stops, which start a timer that may offer Hard Stop.
 */
#include <chrono>
#include <exception>
#include <vector>

#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELPlatform/Async/Sleep.h"

namespace korvel {

namespace {

// How long an ordinary Client stop may take before Hard Stop is offered.
constexpr auto clientStopEscalationDelay = std::chrono::seconds(3);

// Waits until every cut-off generation has ended, then moves the Sessions again, unless a newer
// switch or the end of Private Mode overtook it.
Task<void> reconcileAfterCutOff(std::weak_ptr<WorkspaceModel*> weak, std::vector<WorkspaceTask> cutOff, UUID epoch,
                                std::shared_ptr<CompanionDesktopState> companion, WorkspaceModel::SessionIDSet sessionIDs) {
    // The tasks already run side by side, so awaiting them in turn takes as long as the slowest:
    // with 1, 4 and 2 seconds left, about 4.
    for (const WorkspaceTask& task : cutOff) {
        try {
            co_await task;
        } catch (...) {
            // A cut-off request reports its own outcome.
        }
    }
    const std::stop_token token = co_await currentStopToken();
    // The weak pointer leads to a cell that holds the workspace's address, hence the double
    // dereference. Holding the cell does not keep the workspace itself, but nothing suspends after
    // this point.
    const auto alive = weak.lock();
    if (!alive || token.stop_requested()) co_return;
    WorkspaceModel& model = **alive;
    if (!model.privateModePreferences().isEnabled()) co_return;
    // A switch clears the epoch, and one with generations to wait for draws a new one. An
    // overtaken task therefore finds no epoch or a different one and leaves the Sessions alone.
    if (model.privateModeSelectionEpoch() != epoch) co_return;
    model.reconcilePrivateModeLocalDefaults(*companion, sessionIDs);
    model.privateModeSelectionEpoch.set(std::nullopt);
    model.privateModeSelectionTask.set(std::nullopt);
}

// Offers Hard Stop when the same Client request still runs after the delay.
Task<void> escalateClientStop(std::weak_ptr<WorkspaceModel*> weak, Executor::Clock::duration delay, UUID sessionID,
                              ProviderActiveRequest request) {
    try {
        // A disconnect cancels this timer, as it replaces the ordinary stop.
        co_await sleep(delay);
    } catch (const CancellationError&) {
        co_return;
    }
    const auto alive = weak.lock();
    if (!alive) co_return;
    WorkspaceModel& model = **alive;
    const auto& requests = model.providerRequestsBySession();
    const auto running = requests.find(sessionID);
    // The Session may have moved on during the delay. If request A ends after one second and B
    // starts after two, the IDs differ at three seconds and B gets no Hard Stop offer.
    if (running == requests.end() || running->second.id != request.id) co_return;
    const auto& generations = model.generationRequestIDsBySession();
    const auto generation = generations.find(sessionID);
    if (generation == generations.end() || generation->second != request.id) co_return;
    if (model.disconnectingProviderSessions().contains(sessionID)) co_return;
    model.hardStopAvailableSessionIDs.modify([&](auto& ids) { ids.insert(sessionID); });
    model.cancellationEscalationTasksBySession.modify([&](auto& tasks) { tasks.erase(sessionID); });
}

}  // namespace

bool WorkspaceModel::canReconcilePrivateModeSelection() const {
    assertOnMain();
    return didLoadSessionStoreSuccessfully() && !isFactoryResetInProgress() && !isPersistenceShutdownRequested() &&
           !isDataMaintenanceInProgress();
}

void WorkspaceModel::setPrivateModeEnabled(bool enabled) {
    assertOnMain();
    // The preference must change first, because reconcilePrivateModeLocalDefaults returns at once
    // while it still reads as disabled.
    privateModePreferences_->setEnabled(enabled);
    if (const auto pending = privateModeSelectionTask()) {
        pending->cancel();
        privateModeSelectionTask.set(std::nullopt);
    }
    privateModeSelectionEpoch.set(std::nullopt);
    // Turning the mode off ends here. Sessions keep their local models and no Client target is
    // brought back.
    if (!enabled) return;

    std::shared_ptr<CompanionDesktopState> companion = companionDesktopState_;
    if (const auto callSessionID = companion->callSessionID()) {
        const auto callSession = session(*callSessionID);
        // Only a call whose Session has a Client target is ended; a call on a local model goes on.
        if (callSession && callSession->providerTarget) {
            CompanionCallController& controller = companion->callController();
            if (const auto monitor = controller.monitor()) monitor->cancel();
            controller.setMonitor(std::nullopt);
            controller.cancelAttachmentPreparation();
            controller.setEndReason(std::nullopt);
            companion->endCall(*this);
        }
    }

    // IDs and task handles are gathered before the first stop, since a stopped request may leave
    // these maps and its task could then no longer be awaited.
    SessionIDSet cutOffSessionIDs;
    for (const auto& [sessionID, request] : providerRequestsBySession()) cutOffSessionIDs.insert(sessionID);
    std::vector<WorkspaceTask> cutOffTasks;
    for (const UUID& sessionID : cutOffSessionIDs) {
        const auto& tasks = generationTasksBySession();
        if (const auto found = tasks.find(sessionID); found != tasks.end()) cutOffTasks.push_back(found->second);
    }
    for (const UUID& sessionID : cutOffSessionIDs) stopProviderGeneration(sessionID, true);
    reconcilePrivateModeLocalDefaults(*companion, {});
    if (cutOffTasks.empty()) return;

    const UUID epoch = UUID::random();
    // Stored before the task is started, so the task never compares itself with an earlier epoch.
    privateModeSelectionEpoch.set(epoch);
    privateModeSelectionTask.set(WorkspaceTask::start(
        mainExecutor_, reconcileAfterCutOff(lifetime_, std::move(cutOffTasks), epoch, std::move(companion), std::move(cutOffSessionIDs))));
}

// Asks the Client request and its generation task to end; a repeated call of the same kind does
// nothing. A disconnect may follow an ordinary stop, because each has its own mark, and it then
// withdraws the Hard Stop offer and the timer.
void WorkspaceModel::stopProviderGeneration(const UUID& sessionID, bool disconnect) {
    assertOnMain();
    const auto& requests = providerRequestsBySession();
    const auto found = requests.find(sessionID);
    if (found == requests.end()) return;
    // A copy, so the request's ID stays valid if the map changes before the cancellation below.
    const ProviderActiveRequest request = found->second;

    if (disconnect) {
        if (disconnectingProviderSessions().contains(sessionID)) return;
        disconnectingProviderSessions.modify([&](auto& ids) { ids.insert(sessionID); });
        hardStopAvailableSessionIDs.modify([&](auto& ids) { ids.erase(sessionID); });
        const auto& escalations = cancellationEscalationTasksBySession();
        if (const auto escalation = escalations.find(sessionID); escalation != escalations.end()) {
            const WorkspaceTask pending = escalation->second;
            cancellationEscalationTasksBySession.modify([&](auto& tasks) { tasks.erase(sessionID); });
            pending.cancel();
        }
    } else {
        if (stoppingRequestSessionIDs().contains(sessionID)) return;
        stoppingRequestSessionIDs.modify([&](auto& ids) { ids.insert(sessionID); });
        WorkspaceTask escalation =
            WorkspaceTask::start(mainExecutor_, escalateClientStop(lifetime_, clientStopEscalationDelay, sessionID, request));
        cancellationEscalationTasksBySession.modify([&](auto& tasks) { tasks.insert_or_assign(sessionID, std::move(escalation)); });
    }

    // The marks above are set before anything is cancelled, so code that reacts to the
    // cancellation already sees the Session as stopping or disconnecting.
    providerClient_->cancel(request.id);
    const auto& generations = generationTasksBySession();
    if (const auto generation = generations.find(sessionID); generation != generations.end()) generation->second.cancel();
}

void WorkspaceModel::reconcilePrivateModeLocalDefaults(CompanionDesktopState& companion, const SessionIDSet& additionalSessionIDs) {
    assertOnMain();
    if (!privateModePreferences_->isEnabled() || !canReconcilePrivateModeSelection()) return;
    companionModelChoice_->reconcilePrivateModeCompanionDefaults(*this, companion);
    const std::optional<UUID> conversationID = companion.conversationID();
    // A set, so a Session that is named twice is handled once. With {A, B} passed in, A selected
    // and C as the conversation, the loop reconciles A and B, and C is left to
    // applyCompanionModel.
    SessionIDSet sessionIDs = additionalSessionIDs;
    if (const auto selected = selectedSessionID()) sessionIDs.insert(*selected);
    if (conversationID) sessionIDs.insert(*conversationID);
    for (const UUID& sessionID : sessionIDs) {
        if (sessionID != conversationID) (void)reconcileSelectedModel(sessionID);
    }
    // The conversation follows the companion's own model choice.
    if (conversationID) (void)companionModelChoice_->applyCompanionModel(*this, companion);
}

// Returns the local model the Session ends up with, or none. Where the Session may not be changed,
// because it is archived or a factory reset runs, for example, it only reports the present
// selection.
std::optional<CuratedModel> WorkspaceModel::reconcileSelectedModel(const UUID& sessionID) {
    assertOnMain();
    if (isFactoryResetInProgress() || !canMutatePersistedData(sessionID)) return selectedInstalledModel(sessionID);
    const KORVELSession* found = findSession(sessionID);
    if (found == nullptr || found->isArchived) return selectedInstalledModel(sessionID);

    const std::optional<CuratedModel> preferred = localModels_->preferredInstalledSessionModel();
    if (found->providerTarget) {
        // Outside Private Mode a Client target is left as it is. In Private Mode it is replaced
        // only if an installed model is there to take its place.
        if (!privateModePreferences_->isEnabled() || !preferred) return std::nullopt;
        if (selectLocalModel(*preferred, sessionID)) return selectedInstalledModel(sessionID);
        return std::nullopt;
    }
    // An installed selection wins over the preferred model, so the user's choice is not
    // overwritten.
    if (auto installed = selectedInstalledModel(sessionID)) return installed;

    // A selection that is no longer installed still stays while a request is active or the worker
    // resets.
    if (isRequestActive(sessionID) || resettingSessionWorkerIDs().contains(sessionID)) return std::nullopt;
    if (preferred) {
        assignSelectedModel(*preferred, sessionID);
        return preferred;
    }
    // With nothing to clear, the early return avoids a needless write and a new updatedAt.
    if (!found->selectedModelID && !found->selectedModelRevision) return std::nullopt;
    // The selected model is not installed and there is no replacement, so ID and revision are
    // cleared together and never left half set.
    const KORVELSession edited = editSession(sessionID, [&](KORVELSession& s) {
        s.selectedModelID.reset();
        s.selectedModelRevision.reset();
        s.updatedAt = now();
    });
    (void)persist(edited);
    return std::nullopt;
}

}  // namespace korvel

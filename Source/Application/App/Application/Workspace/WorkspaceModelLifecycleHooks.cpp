/*
 * Gives up workers that serve no request, brings the shared runtime back when the workspace
 * reopens, and decides whether the application may quit. Once the shared fallback worker is
 * released, runtimeNeedsRestorationAfterIdleCleanup is raised and runtimeStatus waits at checking;
 * a successful restore clears both. Quitting raises the shutdown flag, drains persistence and
 * reports the outcome, while ending the worker processes is a separate step that never suspends.
 */
#include <exception>
#include <vector>

#include "Application/Workspace/WorkspaceModel.h"

namespace korvel {

namespace {

constexpr std::string_view quitRefusedMessage =
    "Stop the active Local response or Quick Test, or wait for Session storage, model preparation, downloads and data "
    "maintenance to finish, then quit again.";
constexpr std::string_view restoreFailedMessage = "KORVEL could not restore the protected Local fallback.";

}  // namespace

Task<bool> WorkspaceModel::releaseIdleSessionWorkers() {
    assertOnMain();
    // A count, not a flag, so overlapping releases keep it above zero until the last one ends;
    // applySetupMemoryBudget refuses meanwhile. Lower takes it down on every co_return and on a
    // throw.
    idleWorkerReleaseCount.set(idleWorkerReleaseCount() + 1);
    struct Lower {
        WorkspaceModel& model;
        ~Lower() { model.idleWorkerReleaseCount.set(model.idleWorkerReleaseCount() - 1); }
    } lower{*this};

    // The IDs are collected first because the release loop suspends, and the client map may change
    // before it resumes.
    std::vector<UUID> idle;
    for (const auto& [sessionID, client] : sessionRuntimeClients()) {
        if (!isRequestActive(sessionID)) idle.push_back(sessionID);
    }
    bool everyReleaseSucceeded = true;
    for (const UUID& sessionID : idle) {
        // A request may have started while an earlier worker was being released.
        if (isRequestActive(sessionID)) continue;
        // One failed release does not stop the others; it only turns the final result false.
        if (!co_await releaseSessionWorker(sessionID, false)) everyReleaseSucceeded = false;
    }

    // Looked at after the releases, since a request or Quick Test may have begun during them.
    // Without Session workers the shared runtime serves the requests itself, so it stays.
    if (isSetupModelQuickTestInProgress() || !activeRequestSessionIDs().empty() || !hasSessionWorkers()) {
        co_return everyReleaseSucceeded;
    }
    if (!co_await releaseSharedFallbackWorker()) co_return false;
    runtimeNeedsRestorationAfterIdleCleanup.set(true);
    runtimeStatus.set(RuntimeStatus::checking);
    co_return everyReleaseSucceeded;
}

Task<void> WorkspaceModel::restoreRuntimeAfterWorkspaceReopen() {
    assertOnMain();
    if (isFactoryResetInProgress() || !hasSessionWorkers() || isSetupModelQuickTestInProgress() ||
        !activeRequestSessionIDs().empty() || isRestoringRuntimeAfterWorkspaceReopen()) {
        co_return;
    }
    isRestoringRuntimeAfterWorkspaceReopen.set(true);
    // While this is counted, canPerformBackupMaintenance and applySetupMemoryBudget refuse. The
    // catch below takes every exception, so a failed restore still reaches the lines that lower
    // the count and the flag.
    activeModelManagementOperations.set(activeModelManagementOperations() + 1);
    bool restored = true;
    try {
        co_await restoreProtectedFallbackConfiguration();
    } catch (...) {
        restored = false;
    }
    if (restored) {
        runtimeNeedsRestorationAfterIdleCleanup.set(false);
        runtimeStatus.set(RuntimeStatus::available);
    } else {
        runtimeStatus.set(RuntimeStatus::unavailable);
        errorMessage.set(std::string(restoreFailedMessage));
    }
    activeModelManagementOperations.set(activeModelManagementOperations() - 1);
    isRestoringRuntimeAfterWorkspaceReopen.set(false);
}

Task<bool> WorkspaceModel::prepareForOrderlyApplicationTermination() {
    assertOnMain();
    isPersistenceShutdownRequested.set(true);
    if (!isPersistenceShutdownIdle()) {
        errorMessage.set(std::string(quitRefusedMessage));
        co_return false;
    }
    co_await drainPersistence();
    const bool failuresRemain = !persistenceFailures().empty();
    // The drain suspends, so work may have started since the first check. Remaining persistence
    // failures also give false, but without the quit message.
    if (!isPersistenceShutdownIdle()) {
        errorMessage.set(std::string(quitRefusedMessage));
        co_return false;
    }
    co_return !failuresRemain;
}

void WorkspaceModel::terminateSessionWorkersForApplicationExit() {
    assertOnMain();
    for (const auto& [sessionID, request] : providerRequestsBySession()) providerClient_->cancel(request.id);
    for (const auto& [sessionID, request] : providerRequestsBySession()) {
        if (auto task = generationTasksBySession().find(sessionID); task != generationTasksBySession().end()) task->second.cancel();
    }
    // The copy keeps the clients reachable after the map is emptied.
    const auto clients = sessionRuntimeClients();
    sessionRuntimeClients.set({});
    for (const auto& [sessionID, client] : clients) {
        if (client) client->terminateWorker();
    }
    // The shared runtime service is a child of this process too; its parent watch would end it
    // only after this process is gone, so end it here with the workers.
    runtimeClient_->terminateWorker();
}

}  // namespace korvel

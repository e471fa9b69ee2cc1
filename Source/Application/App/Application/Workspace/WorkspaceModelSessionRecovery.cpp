/*
 * Serves a workspace whose stored data could not be fully loaded: one coroutine runs the load
 * again in place, the other passes the readable data and any unsaved edits to an exporter. Both
 * run on the main executor and do nothing useful unless a recovery message is set and no request,
 * pending save or setup test is running. They share sessionRecoveryUnsavedSnapshot, which the
 * retry fills and a later export reads.
 */
#include <exception>
#include <string>

#include "Application/Workspace/WorkspaceModel.h"
#include "Foundation/KORVELMaintenanceError.h"
#include "KORVELCore/Stores/KORVELRecoverableDataRepository.h"

namespace korvel {

namespace {

constexpr std::string_view defaultRecoveryReason = "Saved data recovery";

KORVELMaintenanceError repositoryUnavailable() {
    return KORVELMaintenanceError(KORVELMaintenanceError::Case::repositoryUnavailable);
}

KORVELDataStoreSnapshot currentSnapshot(const WorkspaceModel& model) {
    return KORVELDataStoreSnapshot{model.sessions(), model.projects(), model.notebookFolders()};
}

}  // namespace

Task<void> WorkspaceModel::retrySessionStoreLoad(bool allowDiscardingUnsavedChanges) {
    assertOnMain();
    if (!sessionRecoveryMessage() || isSessionRecoveryOperationInProgress() || isSetupModelQuickTestInProgress()) co_return;
    if (!activeRequestSessionIDs().empty() || pendingPersistenceCount() >= 1) co_return;
    if (!persistenceFailures().empty() && !allowDiscardingUnsavedChanges) co_return;

    // Must precede load(), which replaces the lists in memory; if the reload fails too, edits
    // whose saves failed survive only in this snapshot.
    if (!persistenceFailures().empty()) sessionRecoveryUnsavedSnapshot.set(currentSnapshot(*this));
    isSessionRecoveryOperationInProgress.set(true);
    Task<void> reload = load();
    co_await std::move(reload);
    assertOnMain();
    // load() reports an unreadable store through this flag. When it stays false, the failures and
    // the snapshot are kept, so another retry still needs allowDiscardingUnsavedChanges.
    if (didLoadSessionStoreSuccessfully()) {
        persistenceFailures.set({});
        sessionRecoveryUnsavedSnapshot.set(std::nullopt);
        presentPersistenceFailure();
    }
    isSessionRecoveryOperationInProgress.set(false);
}

Task<std::filesystem::path> WorkspaceModel::exportSessionRecovery(std::filesystem::path destination) {
    assertOnMain();
    // The cast gives null when the session store does not offer the recovery interface, and the
    // export is then refused.
    auto* recoverable = dynamic_cast<KORVELRecoverableDataRepository*>(&repositories_->sessions());
    const bool admitted = sessionRecoveryMessage() && !isSessionRecoveryOperationInProgress() && pendingPersistenceCount() < 1 &&
                          !isSetupModelQuickTestInProgress() && activeRequestSessionIDs().empty() && recoverable != nullptr;
    if (!admitted) throw repositoryUnavailable();
    const std::optional<std::filesystem::path> storeURL = co_await repositories_->run([&] { return recoverable->recoveryStoreURL(); });
    assertOnMain();
    if (!storeURL) throw repositoryUnavailable();

    isSessionRecoveryOperationInProgress.set(true);
    const KORVELDataStoreSnapshot healthy = currentSnapshot(*this);
    std::optional<KORVELDataStoreSnapshot> unsaved = sessionRecoveryUnsavedSnapshot();
    // Without a snapshot from a retry, recorded save failures mean that the lists in memory hold
    // the unsaved edits, so both arguments carry the same data.
    if (!unsaved && !persistenceFailures().empty()) unsaved = healthy;
    const std::string reason = sessionRecoveryMessage().value_or(std::string(defaultRecoveryReason));

    // On the store's strand: the export copies the store file, so no write may run meanwhile.
    const std::stop_token stop = co_await currentStopToken();
    // The error is held back so that the in-progress flag is lowered on the main executor before
    // the caller sees it.
    std::exception_ptr failure;
    std::filesystem::path folder;
    try {
        KORVELSessionRecoveryExport& exporter = *sessionRecoveryExport_;
        folder = co_await repositories_->run([&] { return exporter.exportRecovery(*storeURL, healthy, unsaved, reason, destination, stop); });
    } catch (...) {
        failure = std::current_exception();
    }
    assertOnMain();
    isSessionRecoveryOperationInProgress.set(false);
    if (failure) std::rethrow_exception(failure);
    co_return folder;
}

}  // namespace korvel

/*
 * Backups run as maintenance tasks over a backup service, and the data backup also holds a
 * workspace-wide claim. Taking the claim refuses while requests, model work or another maintenance
 * run is active, then waits for queued writes so that the backup sees settled state. Whoever takes
 * it successfully must clear it when done. Settings backups and loads do not take the claim; they
 * refuse only while a request or the setup model test is running.
 */
#include <filesystem>
#include <system_error>

#include "Application/Workspace/WorkspaceModel.h"
#include "Foundation/KORVELMaintenanceError.h"

namespace korvel {

namespace {

// Deletes the whole tree. A missing path or a failed delete is not reported, so cleanup cannot
// replace the result of the work before it.
void removeIgnoringErrors(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace

// Each Session counts once, on one side or the other: five Sessions of which two are archived give
// archive 2 and history 3.
WorkspaceModel::BackupScopeCounts WorkspaceModel::backupScopeCounts() const {
    assertOnMain();
    BackupScopeCounts counts;
    counts.notebooks = static_cast<std::int64_t>(projects().size());
    for (const KORVELSession& session : sessions()) {
        if (session.isArchived) {
            ++counts.archive;
        } else {
            ++counts.history;
        }
    }
    return counts;
}

// On a normal return the claim is held and the caller must clear it. On an exception the claim was
// either never taken or already released here.
Task<void> WorkspaceModel::beginDataMaintenance() {
    assertOnMain();
    using Case = KORVELMaintenanceError::Case;
    if (isSetupModelQuickTestInProgress() || !activeRequestSessionIDs().empty()) throw KORVELMaintenanceError(Case::activeRequest);
    if (isFactoryResetInProgress() || activeModelManagementOperations() != 0 || !loadingSessionIDs().empty() ||
        !resettingSessionWorkerIDs().empty() || protectedFallbackStatus().kind == ProtectedFallbackStatus::Case::configuring ||
        !runtimeRecoveryTasksBySession().empty()) {
        throw KORVELMaintenanceError(Case::modelOperationInProgress);
    }
    // A second run lands here while the first holds the claim, and it throws without touching that
    // claim.
    if (!isSessionStoreLoaded() || !didLoadSessionStoreSuccessfully() || isPersistenceShutdownRequested() ||
        isDataMaintenanceInProgress()) {
        throw KORVELMaintenanceError(Case::persistenceUnavailable);
    }
    // There is no suspension between the checks above and this line, so no other main-thread work
    // can slip in and make them stale.
    isDataMaintenanceInProgress.set(true);
    // Queued writes still run; the claim keeps new ones out while this waits.
    while (pendingPersistenceCount() > 0) {
        // The tail is fetched anew on each pass because the count can still be above zero after
        // one task finishes. A positive count with no task to await ends the loop instead of
        // spinning.
        std::optional<WorkspaceTask> tail = persistenceTask();
        if (!tail) break;
        try {
            co_await *tail;
        } catch (const CancellationError&) {
            isDataMaintenanceInProgress.set(false);
            throw;
        } catch (...) {
            // A failed write is recorded in `persistenceFailures`, read below.
        }
    }
    // Read after the wait, so a failure among the writes just drained stops the maintenance too.
    if (!persistenceFailures().empty()) {
        presentPersistenceFailure();
        isDataMaintenanceInProgress.set(false);
        throw KORVELMaintenanceError(Case::unsavedChanges);
    }
}

Task<void> WorkspaceModel::createDataBackup(std::filesystem::path at, KORVELBackupSelection selection, KORVELMaintenanceReport progress) {
    assertOnMain();
    // Kept outside the try block: if claiming fails, the flag may belong to another run, and
    // clearing it below would release that run's claim.
    co_await beginDataMaintenance();
    std::exception_ptr failure;
    try {
        auto body = writeDataBackup(std::move(at), selection, std::move(progress));
        co_await std::move(body);
    } catch (...) {
        failure = std::current_exception();
    }
    isDataMaintenanceInProgress.set(false);
    if (failure) std::rethrow_exception(failure);
}

Task<void> WorkspaceModel::writeDataBackup(std::filesystem::path at, KORVELBackupSelection selection, KORVELMaintenanceReport progress) {
    assertOnMain();
    // Checked before any archive work starts, so a refused destination costs nothing.
    localModels_->validateArchiveDestination(at);
    auto factory = backupServiceFactory_;
    // Notebooks, folders and Sessions are copied into the closure here on the main thread, so the
    // operation does not read the model while it runs.
    std::function<void(const KORVELMaintenanceContext&)> operation =
        [factory, at, selection, notebooks = projects(), folders = notebookFolders(), saved = sessions()](const KORVELMaintenanceContext& context) {
            factory()->createDataBackup(at, selection, notebooks, folders, saved, context);
        };
    auto task = runMaintenanceTask<void>(std::move(progress), std::move(operation));
    co_await std::move(task);
}

// The settings arrive as a finished snapshot, so neither the claim nor the wait for queued writes
// is involved.
Task<void> WorkspaceModel::createSystemSettingsBackup(KORVELSystemSettingsSnapshot snapshot, std::filesystem::path at,
                                                      KORVELMaintenanceReport progress) {
    assertOnMain();
    if (isSetupModelQuickTestInProgress() || !activeRequestSessionIDs().empty()) {
        throw KORVELMaintenanceError(KORVELMaintenanceError::Case::activeRequest);
    }
    localModels_->validateArchiveDestination(at);
    auto factory = backupServiceFactory_;
    std::function<void(const KORVELMaintenanceContext&)> operation = [factory, snapshot, at](const KORVELMaintenanceContext& context) {
        factory()->createSystemSettingsBackup(snapshot, at, KORVELMaintenanceOperation::settingsBackup, context);
    };
    auto task = runMaintenanceTask<void>(std::move(progress), std::move(operation));
    co_await std::move(task);
}

// Hands back only the settings read from the archive; applying them is left to the caller.
Task<KORVELSystemSettingsSnapshot> WorkspaceModel::loadSystemSettingsBackup(std::filesystem::path from,
                                                                            std::optional<KORVELBackupSetManifest::Archive> expectedFingerprint,
                                                                            KORVELMaintenanceReport progress) {
    assertOnMain();
    if (isSetupModelQuickTestInProgress() || !activeRequestSessionIDs().empty()) {
        throw KORVELMaintenanceError(KORVELMaintenanceError::Case::activeRequest);
    }
    auto factory = backupServiceFactory_;
    std::function<KORVELValidatedSystemSettingsBackup(const KORVELMaintenanceContext&)> operation =
        [factory, from, expectedFingerprint](const KORVELMaintenanceContext& context) {
            return factory()->validateSystemSettingsBackup(from, KORVELMaintenanceOperation::settingsRestore, expectedFingerprint, context);
        };
    auto task = runMaintenanceTask<KORVELValidatedSystemSettingsBackup>(std::move(progress), std::move(operation));
    KORVELValidatedSystemSettingsBackup validated = co_await std::move(task);
    // Removed before the cancellation check, so a load cancelled at this point does not leave its
    // extracted files behind.
    removeIgnoringErrors(validated.temporaryDirectory);
    const std::stop_token token = co_await currentStopToken();
    checkCancellation(token);
    co_return std::move(validated.snapshot);
}

}  // namespace korvel

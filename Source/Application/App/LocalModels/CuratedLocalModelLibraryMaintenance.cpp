// The library's side of backups, restores, the factory reset and quitting: the two leases, the
// folders restores stage into, publishing restored models into the models folder with exclusive
// renames (undone when one fails), the preparation of a factory reset and the journal note left
// when the application quits during a download.
#include <cerrno>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "KORVELPlatform/PathContainment.h"
#include "LocalModels/CuratedLocalModelLibrary.h"
#include "LocalModels/LocalModelLibraryError.h"
#include "LocalModels/ManagedModelDownloadJournal.h"
#include "LocalModels/ManagedModelDownloadQueueStore.h"
#include "LocalModels/ManagedModelInstallationCheck.h"
#include "LocalModels/ModelFilePOSIXError.h"

namespace korvel {

namespace {

namespace fs = std::filesystem;

// The renames have happened whatever the sync says; a failed sync is no reason to report the
// move undone.
void syncAfterRenames(const fs::path& root) noexcept {
    try {
        syncFolder(root);
    } catch (...) {
    }
}

constexpr const char* batchStageName = ".KORVEL-Model-Batch-Restore";
constexpr const char* closedBeforeCompletionMessage = "KORVEL closed before the download completed.";
constexpr const char* restoredModelMismatchMessage = "The restored model does not match the controlled catalogue.";

}  // namespace

// Turns the outcome of an exclusive move into a number, so callers can undo or report without a
// handler of their own: 0 means moved, and another value is the POSIX code to wrap in
// ModelFilePOSIXError. Exceptions other than these two types pass through to the caller.
int CuratedLocalModelLibrary::renameExclusively(const fs::path& from, const fs::path& to) {
    try {
        moveWithoutReplacing_(from, to);
        return 0;
    } catch (const FileError& error) {
        return ModelFilePOSIXError::listedCode(error.errorNumber());
    } catch (const fs::filesystem_error& error) {
        return ModelFilePOSIXError::listedCode(error.code().value());
    }
}

// Refuses while an operation, an installation or an auxiliary task exists, but a pending retry
// does not block it: that one is cancelled instead. The returned lease has to be presented to the
// restore methods and handed back to finishArchiveMaintenance, or the library stays in
// maintenance.
UUID CuratedLocalModelLibrary::beginArchiveMaintenance() {
    registrar_.assertOnExecutor();
    if (isLibraryMaintenanceInProgress() || operationModelID_() || installTask_() || !auxiliaryTasks_().empty()) {
        throw LocalModelLibraryError::operationInProgress();
    }
    const UUID lease = UUID::random();
    archiveMaintenanceLease_.set(lease);
    cancelRetry();
    return lease;
}

void CuratedLocalModelLibrary::finishArchiveMaintenance(const UUID& lease) {
    registrar_.assertOnExecutor();
    // A lease that is not the current one is ignored without an error, so a late or repeated call
    // cannot end maintenance that someone else has begun.
    if (archiveMaintenanceLease_() != lease) return;
    // The lease must go first, because resumeFirstEligibleDownload returns at once while
    // maintenance is in progress.
    archiveMaintenanceLease_.set(std::nullopt);
    resumeFirstEligibleDownload();
    startNextQueuedDownloadIfPossible();
}

// Checks the lease for the batch methods as well, which call this before touching the disk. The
// folder is created before it is resolved, so a first restore works on a machine without a models
// folder, and the resolved form is what later containment checks compare against.
fs::path CuratedLocalModelLibrary::modelRestoreStagingParent(const UUID& lease) {
    registrar_.assertOnExecutor();
    if (archiveMaintenanceLease_() != lease) throw LocalModelLibraryError::operationInProgress();
    fs::create_directories(root_);
    return resolvedLocation(root_);
}

fs::path CuratedLocalModelLibrary::prepareModelBatchRestoreDirectory(const UUID& lease) {
    const fs::path stage = modelRestoreStagingParent(lease) / batchStageName;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(stage, error);
    // symlink_status looks at the entry itself, so a link under the stage's name counts as a link
    // and is refused rather than followed. A real directory is taken as left over from an earlier
    // batch and removed with its contents, which means a stage must be published before this is
    // called again.
    if (!error && status.type() != fs::file_type::not_found) {
        if (status.type() != fs::file_type::directory) throw LocalModelLibraryError::destinationAlreadyExists();
        fs::remove_all(stage);
    }
    fileManager_->createDirectory(stage, 0700);
    // The umask may narrow the mode; the stage is the owner's alone either way.
    fs::permissions(stage, fs::perms::owner_all, fs::perm_options::replace);
    return stage;
}

// Works in two passes: the whole batch is checked first, then moved. A bad entry therefore stops
// the restore before anything has been renamed. The stage folder itself is left in place, and an
// empty batch publishes nothing.
void CuratedLocalModelLibrary::publishModelBatchRestore(const std::vector<std::pair<CuratedModel, fs::path>>& staged, const fs::path& stage,
                                                        const UUID& lease) {
    const fs::path parent = modelRestoreStagingParent(lease);
    const fs::path stagePath = resolvedLocation(stage);
    // Both sides are resolved paths, so another spelling of the same folder is accepted, while a
    // stage anywhere but directly under the models folder is refused.
    if (stagePath != parent / batchStageName) throw KORVELBackupError::unsafePath(stage.filename().string());

    struct Entry {
        CuratedModel model;
        fs::path source;
        fs::path destination;
    };
    std::vector<Entry> plan;
    plan.reserve(staged.size());
    for (const auto& [model, directory] : staged) {
        Entry entry{model, resolvedLocation(directory), parent / model.id};
        // The two checks differ: korvel::isInstalled examines the staged folder against the
        // catalogue entry, while the member isInstalled asks whether the library already has the
        // model. A model listed twice passes here, but its second rename fails and the batch is
        // rolled back.
        if (!isStrictlyInside(entry.source, stagePath) || !korvel::isInstalled(model, entry.source) || isInstalled(model.id)) {
            throw LocalModelLibraryError::installationValidationFailed("The staged " + model.displayName + " installation cannot be published.");
        }
        plan.push_back(std::move(entry));
    }

    for (std::size_t index = 0; index < plan.size(); ++index) {
        const int code = renameExclusively(plan[index].source, plan[index].destination);
        if (code == 0) continue;
        std::vector<std::string> stillInstalled;
        // Undoes the moves before the failed one, newest first. If the third of three renames
        // fails, index is 2 and undone takes the values 1 and 0; if the first fails, the loop body
        // does not run. The failed entry needs no undoing, as it never left the stage.
        for (std::size_t undone = index; undone-- > 0;) {
            if (renameExclusively(plan[undone].destination, plan[undone].source) == 0) continue;
            // A model that cannot be moved back is still a complete installation in its final
            // place, so it is shown as installed and named in the error.
            setState(plan[undone].model.id, LocalModelState::installed());
            // Inserting at the front restores the batch order, since the loop walks backwards.
            stillInstalled.insert(stillInstalled.begin(), plan[undone].model.displayName);
        }
        syncAfterRenames(root_);
        const ModelFilePOSIXError failure(code);
        // With everything moved back, the caller gets the plain rename error; the longer message
        // is reserved for a partly published batch.
        if (stillInstalled.empty()) throw failure;
        std::string names;
        for (const std::string& name : stillInstalled) names += (names.empty() ? "" : ", ") + name;
        throw LocalModelLibraryError::installationValidationFailed("Restore was interrupted. Verified models still installed: " + names +
                                                                   ". Retry the same selection to finish. " + failure.description());
    }
    syncAfterRenames(root_);
    // States change only once the last rename has succeeded, so a batch that is rolled back never
    // shows its models as installed in between.
    for (const Entry& entry : plan) setState(entry.model.id, LocalModelState::installed());
}

// Publishes a single staged model under an archive lease. It holds operationModelID_ for its
// duration, which keeps beginArchiveMaintenance and prepareForFactoryReset from starting
// meanwhile.
Task<void> CuratedLocalModelLibrary::restoreManagedModel(CuratedModel model, fs::path directory, UUID lease) {
    registrar_.assertOnExecutor();
    if (factoryResetLease_() || operationModelID_() || archiveMaintenanceLease_() != lease) throw LocalModelLibraryError::operationInProgress();
    if (isInstalled(model.id)) throw LocalModelLibraryError::modelAlreadyInstalled();
    operationModelID_.set(model.id);
    // Every exit from here on clears the operation; nothing below suspends.
    try {
        const fs::path parent = modelRestoreStagingParent(lease);
        const fs::path source = resolvedLocation(directory);
        const fs::path destination = parent / model.id;
        // The source must lie below the models folder without being the destination itself, and
        // must match the catalogue entry. These checks come before the rename, so a refused model
        // stays where it was staged.
        if (!isStrictlyInside(source, parent) || source == destination || !korvel::isInstalled(model, source)) {
            throw LocalModelLibraryError::installationValidationFailed(restoredModelMismatchMessage);
        }
        // Last point at which cancelling has an effect; once the rename is done the model counts
        // as installed.
        if ((co_await currentStopToken()).stop_requested()) throw CancellationError();
        const int code = renameExclusively(source, destination);
        // EEXIST means something already occupies the destination, perhaps a folder that
        // isInstalled did not accept as an installation. It is reported separately and left
        // untouched.
        if (code == EEXIST) throw LocalModelLibraryError::destinationAlreadyExists();
        if (code != 0) throw ModelFilePOSIXError(code);
        syncAfterRenames(root_);
        setState(model.id, LocalModelState::installed());
    } catch (...) {
        operationModelID_.set(std::nullopt);
        throw;
    }
    operationModelID_.set(std::nullopt);
}

// On success the lease stays set and the library remains in maintenance until finishFactoryReset
// receives it. On failure the lease is cleared here, because the caller never gets one to return.
Task<UUID> CuratedLocalModelLibrary::prepareForFactoryReset() {
    registrar_.assertOnExecutor();
    if (isLibraryMaintenanceInProgress() || operationModelID_()) throw LocalModelLibraryError::operationInProgress();
    // Stored before the first suspension, so whatever interleaves sees maintenance in progress.
    const UUID lease = UUID::random();
    factoryResetLease_.set(lease);
    std::exception_ptr failure;
    try {
        co_await prepareForFactoryResetSteps();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (factoryResetLease_() == lease) factoryResetLease_.set(std::nullopt);
        std::rethrow_exception(failure);
    }
    co_return lease;
}

Task<void> CuratedLocalModelLibrary::prepareForFactoryResetSteps() {
    if (const std::optional<LocalModelLibraryTask> retry = retryTask_()) {
        // The slot is emptied before the wait, and the task's outcome is ignored: a cancelled
        // retry is the expected result.
        retryTask_.set(std::nullopt);
        retry->cancel();
        try {
            co_await retry->completion();
        } catch (...) {
        }
    }

    // The tasks are copied out because the collection can change while this coroutine is
    // suspended. They are awaited, not cancelled, so work such as a discard already under way ends
    // before the staging folders are removed below.
    std::vector<LocalModelLibraryTask> auxiliary;
    for (const auto& [id, task] : auxiliaryTasks_()) auxiliary.push_back(task);
    for (const LocalModelLibraryTask& task : auxiliary) {
        try {
            co_await task.completion();
        } catch (...) {
        }
    }

    try {
        // The empty queue is written to disk before the one in memory is cleared. If the write
        // fails, the reset stops with both queues as they were.
        ManagedModelDownloadQueueStore::save({}, root_);
    } catch (...) {
        throw LocalModelLibraryError::factoryResetPreparationFailed(errorDescription(std::current_exception()));
    }
    downloadQueue_.set({});
    pendingQueueAcknowledgementModelIDs_.set({});
    downloadQueueNotice_.set(std::nullopt);

    const std::optional<LocalModelLibraryTask> installation = installTask_();
    // Must precede the cancel below, as the installer reads the disposition when the cancellation
    // arrives.
    co_await installer_->setCancellationDisposition(ManagedModelInstaller::CancellationDisposition::discard, installationRun_);
    if (installation) {
        installation->cancel();
        try {
            // Waiting for the installation to end keeps it from writing into a staging folder
            // while that folder is being removed.
            co_await installation->completion();
        } catch (...) {
        }
    }

    if (catalogue_()) {
        const std::vector<CuratedModel> models = catalogue_()->models;
        for (const CuratedModel& model : models) {
            // Installed models are left for removeManagedForFactoryReset; this pass clears the
            // staging of the remaining ones.
            if (model.eligibility == CuratedModel::Eligibility::blockedPendingImmutableEvidence || isInstalled(model.id)) continue;
            std::exception_ptr failure;
            try {
                co_await installer_->removeStaging(model, root_, true, *fileManager_);
            } catch (...) {
                failure = std::current_exception();
            }
            // The first folder that cannot be removed ends the preparation. Models handled before
            // it stay notInstalled, so a new attempt can simply run through the list again.
            if (failure) throw LocalModelLibraryError::factoryResetPreparationFailed(errorDescription(failure));
            setState(model.id, LocalModelState::notInstalled());
            if (transferProgressByModelID_().contains(model.id)) {
                transferProgressByModelID_.modify([&](std::map<std::string, LocalModelTransferProgress>& progress) { progress.erase(model.id); });
            }
            if (installStageByModelID_().contains(model.id)) {
                installStageByModelID_.modify([&](std::map<std::string, LocalModelInstallStage>& stages) { stages.erase(model.id); });
            }
        }
    }

    // Failures of the awaited tasks were swallowed above, so a cancellation of the reset itself is
    // checked explicitly and reported as a failed preparation.
    if ((co_await currentStopToken()).stop_requested()) {
        throw LocalModelLibraryError::factoryResetPreparationFailed(errorDescription(std::make_exception_ptr(CancellationError())));
    }
}

Task<std::int64_t> CuratedLocalModelLibrary::removeManagedForFactoryReset(CuratedModel model, UUID lease) {
    registrar_.assertOnExecutor();
    // Requires the lease returned by prepareForFactoryReset, so removal cannot begin before
    // staging and queue have been cleared.
    if (factoryResetLease_() != lease) throw LocalModelLibraryError::operationInProgress();
    co_return co_await removeManaged(std::move(model), false);
}

void CuratedLocalModelLibrary::prepareForApplicationTermination() {
    registrar_.assertOnExecutor();
    // The monitor is stopped first so that a late path change does not schedule a new download
    // during quitting.
    if (const std::shared_ptr<NetworkPathMonitor> monitor = networkPathMonitor_()) {
        monitor->stop();
        networkPathMonitor_.set(nullptr);
    }
    cancelRetry();
    if (isLibraryMaintenanceInProgress() || !activeInstallationModelID_()) return;
    const std::optional<CuratedModel> model = catalogueModel(*activeInstallationModelID_());
    if (!model) return;
    try {
        std::optional<ManagedModelDownloadJob> job = ManagedModelDownloadJournal::load(*model, root_);
        if (!job) return;
        // waitingForNetwork is a state that resumeFirstEligibleDownload accepts, unlike
        // pausedByUser or needsAttention, so the note does not stand in the way of a later
        // automatic resume.
        job->state = ManagedModelDownloadJobState::waitingForNetwork;
        job->retainedBytes = ManagedModelInstaller::resumableRetainedBytes(*model, root_);
        job->lastError = closedBeforeCompletionMessage;
        job->nextRetryAt.reset();
        job->updatedAt = now_();
        // A failed write is swallowed, since quitting must not be held up by it; the journal then
        // keeps its previous content.
        ManagedModelDownloadJournal::save(*job, root_);
    } catch (...) {
    }
    // The installation task is left running: the process ends with it.
}

}  // namespace korvel

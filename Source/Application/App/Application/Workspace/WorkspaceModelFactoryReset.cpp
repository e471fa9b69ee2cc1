/*
 * Claims the factory reset, takes the requested backups, removes each managed model and then puts
 * the memory budget, context strategy and output limit back. resetToFactorySettings refuses while
 * other work runs, sets the in-progress flag and hands over to resetAfterClaim, which returns its
 * lease and its result folder through references so that both outlive a throw. The order carries
 * the guarantee: backups are written, verified and synced before the first removal, and settings
 * change after the last one. The confirmed inventory is compared again after the suspensions that
 * could have let it change.
 */
#include <filesystem>

#include "Application/Workspace/WorkspaceModel.h"
#include "Backup/KORVELBackupDestinationPolicy.h"
#include "Foundation/KORVELBackupError.h"
#include "Foundation/KORVELMaintenanceError.h"
#include "KORVELCore/Memory/LocalMemoryBudgetPolicy.h"
#include "KORVELPlatform/AtomicFile.h"

namespace korvel {

namespace {

constexpr std::string_view extendedCeilingKey = "localMemoryBudgetExtendedCeilingEnabled";
constexpr std::int64_t factoryMemoryBudgetGiB = 4;

// Wraps a reporter so that a nested backup shows as part of the reset: phase "Copying" becomes
// "Pre-reset backup — Copying", while counts and detail pass through unchanged. The wrapper itself
// can be called even when the inner reporter is empty.
KORVELMaintenanceReport prefixed(KORVELMaintenanceReport progress, std::string prefix) {
    return [progress = std::move(progress), prefix = std::move(prefix)](const KORVELMaintenanceProgress& value) {
        if (!progress) return;
        KORVELMaintenanceProgress outer = value;
        outer.operation = KORVELMaintenanceOperation::factoryReset;
        outer.phase = prefix + " \u2014 " + value.phase;
        progress(outer);
    };
}

KORVELMaintenanceProgress resetProgress(std::string phase) {
    KORVELMaintenanceProgress progress;
    progress.operation = KORVELMaintenanceOperation::factoryReset;
    progress.phase = std::move(phase);
    return progress;
}

// Compares whole sets, so a model that was added and a model that has gone both end the reset. No
// value skips the check, whereas an empty set demands that nothing is installed.
void verifyConfirmedInventory(const LocalModelLibrary& library, const std::optional<std::set<std::string>>& confirmed) {
    if (!confirmed) return;
    std::set<std::string> installed;
    for (const CuratedModel& model : library.installedModels()) installed.insert(model.id);
    if (installed != *confirmed) throw KORVELMaintenanceError(KORVELMaintenanceError::Case::backupSelectionChanged);
}

// An exception_ptr can be read only by rethrowing it, so it must not be null here. Something not
// derived from std::exception yields empty text.
std::string describeFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return {};
    }
}

// Every step after the claim. `lease` is set once the library granted it, so the caller finishes
// it on every exit.
Task<void> resetAfterClaim(WorkspaceModel& model, WorkspaceModel::FactoryResetRequest request, KORVELMaintenanceReport progress,
                           std::optional<UUID>& lease, std::optional<std::filesystem::path>& result) {
    LocalModelLibrary& library = model.localModels();
    verifyConfirmedInventory(library, request.confirmedInstalledModelIDs);
    // Chosen models need a directory even when a backup set is requested, because the directory's
    // presence is what puts models into that set. An absent or empty selection passes.
    if (request.selectedModelIDs && !request.selectedModelIDs->empty() && !request.modelBackupDirectory) {
        throw KORVELBackupError::invalidSelection();
    }
    if (request.systemSettingsBackupURL) {
        library.validateArchiveDestination(*request.systemSettingsBackupURL);
        // Checked before any work, so the later dereference of the snapshot has a value.
        if (!request.systemSettingsSnapshot) {
            throw KORVELBackupError::invalidManifest("The requested pre-reset System Settings snapshot is unavailable.");
        }
    }
    const KORVELMaintenanceReport backupProgress = prefixed(progress, "Pre-reset backup");
    // The set destination wins when both are given; with neither, no preflight runs.
    const std::optional<std::filesystem::path> modelDestination =
        request.backupSetDestination ? request.backupSetDestination : request.modelBackupDirectory;
    if (modelDestination) {
        // Runs before the lease is taken, so a failed preflight leaves the caller no lease to
        // finish.
        auto preflight = model.preflightModelBackups(*modelDestination, model.modelBackupInstallations(request.selectedModelIDs), backupProgress);
        co_await std::move(preflight);
    }

    auto preparing = library.prepareForFactoryReset();
    // Assigned through the caller's reference, so a throw from any later step still leaves the
    // lease where it can be finished.
    lease = co_await std::move(preparing);
    verifyConfirmedInventory(library, request.confirmedInstalledModelIDs);

    std::vector<std::filesystem::path> produced;
    if (request.backupSetDestination) {
        std::set<std::string> selection;
        // On this branch the directory is only a flag and its path goes unused. With A and B
        // installed, a directory without a selection backs up both, while no directory leaves the
        // selection empty.
        if (request.modelBackupDirectory) {
            if (request.selectedModelIDs) {
                selection = *request.selectedModelIDs;
            } else {
                for (const CuratedModel& installed : library.installedModels()) selection.insert(installed.id);
            }
        }
        std::optional<KORVELSystemSettingsSnapshot> settings;
        if (request.systemSettingsBackupURL) settings = request.systemSettingsSnapshot;
        auto writing = model.writeMaintenanceBackupSet(*request.backupSetDestination, std::move(settings), std::move(selection), backupProgress);
        WorkspaceModel::PublishedBackupSet set = co_await std::move(writing);
        produced = std::move(set.files);
        // Only a backup set yields a result; separately written archives leave it empty.
        result = std::move(set.folder);
    } else {
        if (request.systemSettingsBackupURL) {
            auto settings = model.createSystemSettingsBackup(*request.systemSettingsSnapshot, *request.systemSettingsBackupURL,
                                                             prefixed(progress, "Pre-reset System Settings backup"));
            co_await std::move(settings);
            KORVELBackupDestinationPolicy::verifyProducedArchive(*request.systemSettingsBackupURL);
            produced.push_back(*request.systemSettingsBackupURL);
        }
        if (request.modelBackupDirectory) {
            auto writing = model.writeInstalledModelBackups(*request.modelBackupDirectory, request.selectedModelIDs, backupProgress);
            std::vector<std::filesystem::path> archives = co_await std::move(writing);
            produced.insert(produced.end(), archives.begin(), archives.end());
        }
    }

    KORVELMaintenanceProgress releasing = resetProgress("Releasing loaded models");
    releasing.detail = "Waiting for every Local model worker to exit";
    if (progress) progress(releasing);
    auto release = model.releaseIdleSessionWorkers();
    const bool released = co_await std::move(release);
    // Both answers count: a release that reports success still ends the reset if some model is
    // listed as loaded.
    if (!released || !model.loadedModelIDs().empty()) throw KORVELMaintenanceError(KORVELMaintenanceError::Case::couldNotReleaseModels);

    // Every backup must be whole and on disk before the first model goes.
    auto verify = runOn(model.maintenanceExecutor(), [produced] {
        // Works on a copy of the list on the maintenance executor. The folder is synced after the
        // file because a new file's directory entry needs its own sync to survive a crash.
        for (const std::filesystem::path& file : produced) {
            KORVELBackupDestinationPolicy::verifyProducedArchive(file);
            syncFile(file);
            syncFolder(file.parent_path());
        }
    });
    co_await std::move(verify);
    // Last comparison before anything is deleted; a model installed while the backups ran would
    // otherwise go without having been confirmed.
    verifyConfirmedInventory(library, request.confirmedInstalledModelIDs);

    // A copy, so the index and the total stay fixed while removals shrink the library's own list.
    const std::vector<CuratedModel> models = library.installedModels();
    const std::stop_token token = co_await currentStopToken();
    for (std::size_t index = 0; index < models.size(); ++index) {
        std::exception_ptr failure;
        try {
            // Inside the try, so a stop between two models is reported as a partial reset with its
            // count.
            checkCancellation(token);
            KORVELMaintenanceProgress removing = resetProgress("Removing managed models");
            removing.detail = models[index].displayName;
            removing.completed = index;
            removing.total = models.size();
            removing.unit = KORVELMaintenanceProgressUnit::models;
            if (progress) progress(removing);
            auto removal = library.removeManagedForFactoryReset(models[index], *lease);
            (void)co_await std::move(removal);
        } catch (...) {
            failure = std::current_exception();
        }
        // Removal goes in order and ends at the first failure, so the index equals the number
        // already removed: with three models and a failure on the third, it reports 2.
        if (failure) throw KORVELMaintenanceError::partialFactoryReset(static_cast<std::int64_t>(index), describeFailure(failure));
    }
    // Also covers an empty inventory, where the loop's check never runs. Past this point the reset
    // no longer looks for a stop.
    checkCancellation(token);

    UserDefaults& defaults = *request.defaults;
    // Goes before the writes below, since wiping the domain afterwards could take the new budget
    // with it.
    if (request.defaultsDomainName) defaults.removePersistentDomain(*request.defaultsDomainName);
    defaults.remove(extendedCeilingKey);
    defaults.setInteger(LocalMemoryBudgetPolicy::storageKey, factoryMemoryBudgetGiB);
    // An empty stop token keeps a late cancellation from interrupting the restore halfway, once
    // the models are gone.
    auto budget = model.applyRuntimeMemoryBudget(factoryMemoryBudgetGiB).withStopToken(std::stop_token());
    co_await std::move(budget);
    auto status = model.refreshLocalMemoryStatus().withStopToken(std::stop_token());
    co_await std::move(status);
    model.selectedContextStrategy.set(KORVELContextStrategy::summaryPlusRecent);
    if (model.maxOutputTokens() != 0) model.maxOutputTokens.set(0);
    KORVELMaintenanceProgress restored = resetProgress("Factory settings restored");
    restored.completed = 1;
    restored.total = 1;
    restored.unit = KORVELMaintenanceProgressUnit::items;
    if (progress) progress(restored);
}

}  // namespace

Task<std::optional<std::filesystem::path>> WorkspaceModel::resetToFactorySettings(FactoryResetRequest request, KORVELMaintenanceReport progress) {
    assertOnMain();
    using Case = KORVELMaintenanceError::Case;
    if (isPersistenceShutdownRequested() || isDataMaintenanceInProgress()) throw KORVELMaintenanceError(Case::persistenceUnavailable);
    if (isSetupModelQuickTestInProgress() || !activeRequestSessionIDs().empty()) throw KORVELMaintenanceError(Case::activeRequest);
    if (isFactoryResetInProgress() || activeModelManagementOperations() != 0 || !loadingSessionIDs().empty() ||
        !resettingSessionWorkerIDs().empty() || protectedFallbackStatus().kind == ProtectedFallbackStatus::Case::configuring) {
        throw KORVELMaintenanceError(Case::modelOperationInProgress);
    }
    // Fills the gap from the model's own defaults, which is why resetAfterClaim can dereference
    // the pointer unchecked.
    if (!request.defaults) request.defaults = reasoningDefaults_;
    // No suspension lies between the checks above and this claim, so two calls on the main thread
    // cannot both pass.
    isFactoryResetInProgress.set(true);
    std::optional<UUID> lease;
    std::optional<std::filesystem::path> result;
    std::exception_ptr failure;
    try {
        auto body = resetAfterClaim(*this, std::move(request), std::move(progress), lease, result);
        co_await std::move(body);
    } catch (...) {
        failure = std::current_exception();
    }
    // The lease ends before the flag clears, so no new reset can be claimed while the library
    // still holds this one. Success and failure both come through here.
    if (lease) localModels_->finishFactoryReset(*lease);
    isFactoryResetInProgress.set(false);
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

}  // namespace korvel

/*
 * Exchanges the workspace's records and files for those of a backup, with a way back if a step
 * fails. Under the maintenance claim it validates the archive, snapshots the current records,
 * stages the new files, installs them, swaps the records and marks the restore committed. The
 * journal inside the prepared restore holds the original and replacement records, and both the
 * swap and the rollback work from it. After a commit or a complete rollback the model is reloaded;
 * an incomplete rollback puts it into session recovery instead.
 */
#include <filesystem>
#include <system_error>

#include "Application/Workspace/WorkspaceModel.h"
#include "Backup/KORVELRestoreRecoveryError.h"
#include "Foundation/KORVELMaintenanceError.h"

namespace korvel {

namespace {

using Prepared = KORVELRecoverableDataRestore::Prepared;

// The steps after the claim; sets `temporaryDirectory` once the archive is extracted so the
// caller removes it on every exit.
Task<void> restoreAfterClaim(WorkspaceModel& model, std::filesystem::path from, KORVELMaintenanceReport progress,
                             std::optional<std::filesystem::path>& temporaryDirectory) {
    auto factory = model.backupServiceFactory();
    std::function<KORVELValidatedDataBackup(const KORVELMaintenanceContext&)> validate = [factory, from](const KORVELMaintenanceContext& context) {
        return factory()->validateDataBackup(from, KORVELMaintenanceOperation::dataRestore, context);
    };
    auto validation = model.runMaintenanceTask<KORVELValidatedDataBackup>(progress, std::move(validate));
    const KORVELValidatedDataBackup validated = co_await std::move(validation);
    // Set before the cancellation check, so the caller can still remove the directory when that
    // check throws.
    temporaryDirectory = validated.temporaryDirectory;
    const std::stop_token token = co_await currentStopToken();
    checkCancellation(token);

    WorkspaceRepositories& stores = model.repositories();
    // The restore needs a store that can snapshot and exchange its records. Any other kind is
    // refused here, before records or files are changed.
    auto* repository = dynamic_cast<KORVELRecoverableDataRepository*>(&stores.sessions());
    if (repository == nullptr) throw KORVELMaintenanceError(KORVELMaintenanceError::Case::repositoryUnavailable);
    const std::optional<std::filesystem::path> storeURL = repository->recoveryStoreURL();
    if (!storeURL) throw KORVELMaintenanceError(KORVELMaintenanceError::Case::repositoryUnavailable);
    // Goes up two levels: a store at /data/Store/main.db gives /data as the root.
    const std::filesystem::path root = storeURL->parent_path().parent_path();

    // Taken before staging, because it becomes the state that a rollback compares against and
    // returns to.
    const KORVELDataStoreSnapshot original = co_await stores.run([repository] { return repository->dataSnapshot(); });

    KORVELRecoverableDataRestore* restore = &model.dataRestore();
    std::function<Prepared(const KORVELMaintenanceContext&)> stage = [restore, validated, original, root](const KORVELMaintenanceContext& context) {
        return restore->prepare(validated, original, root, context);
    };
    auto staging = model.runMaintenanceTask<Prepared>(progress, std::move(stage));
    // A failure up to this point leaves without a rollback, as there is no prepared restore to
    // roll back yet.
    Prepared prepared = co_await std::move(staging);

    std::exception_ptr failure;
    try {
        std::function<Prepared(const KORVELMaintenanceContext&)> install = [restore, prepared](const KORVELMaintenanceContext& context) {
            return restore->installFiles(prepared, context);
        };
        auto installing = model.runMaintenanceTask<Prepared>(progress, std::move(install));
        // If installing throws, the assignment does not happen and the rollback uses the value
        // from staging.
        prepared = co_await std::move(installing);
        // A cancellation noticed here is treated like any other failure and leads to the rollback.
        checkCancellation(token);
        const KORVELRecoverableDataRestore::Journal& journal = prepared.journal;
        // Passes the replacement first and the original last; the rollback makes the same call
        // with the two exchanged.
        co_await stores.run([repository, &journal] { repository->applyDataSnapshot(journal.replacement, journal.scope, journal.original); });
        // Once the records are exchanged the commit must finish: the caller's cancellation does
        // not reach it.
        auto commit = runOn(model.maintenanceExecutor(), [restore, prepared] { restore->markCommitted(prepared); }).withStopToken(std::stop_token());
        co_await std::move(commit);
    } catch (...) {
        failure = std::current_exception();
    }

    // Handled outside the catch block because C++ does not allow co_await inside a handler.
    if (failure) {
        bool rolledBack = false;
        try {
            // The empty stop token matters here: if the caller's cancellation caused the failure,
            // the rollback would otherwise inherit it.
            auto rollback = model.rollbackDataRestore(prepared, *repository).withStopToken(std::stop_token());
            co_await std::move(rollback);
            rolledBack = true;
        } catch (...) {
        }
        // With the old state back, the model is reloaded to match and the caller gets the failure
        // that started it all.
        if (rolledBack) {
            auto reload = model.load().withStopToken(std::stop_token());
            co_await std::move(reload);
            std::rethrow_exception(failure);
        }
        const auto reason = KORVELRestoreRecoveryError::description(KORVELRestoreRecoveryError::Case::rollbackIncomplete);
        auto recovery = model.enterSessionRecovery(reason).withStopToken(std::stop_token());
        co_await std::move(recovery);
        // Replaces the first failure, since a half-restored store is the more pressing thing to
        // report.
        throw KORVELRestoreRecoveryError(KORVELRestoreRecoveryError::Case::rollbackIncomplete);
    }

    auto reload = model.load().withStopToken(std::stop_token());
    co_await std::move(reload);
    if (!model.didLoadSessionStoreSuccessfully()) {
        // The restore is committed and its journal gone, so the failure to report is the one that
        // stopped the reload; the banner holds its reason.
        throw MessageError(model.errorMessage().value_or(std::string(WorkspaceModel::storeNotOpenedMessage)));
    }
}

}  // namespace

// As with a backup, claiming sits outside the try block so that a refused claim is not cleared
// here.
Task<void> WorkspaceModel::restoreDataBackup(std::filesystem::path from, KORVELMaintenanceReport progress) {
    assertOnMain();
    co_await beginDataMaintenance();
    std::optional<std::filesystem::path> temporaryDirectory;
    std::exception_ptr failure;
    try {
        auto body = restoreAfterClaim(*this, std::move(from), std::move(progress), temporaryDirectory);
        co_await std::move(body);
    } catch (...) {
        failure = std::current_exception();
    }
    // Empty when validation itself failed. The directory is removed before the claim is released,
    // on success and failure alike.
    if (temporaryDirectory) {
        std::error_code ignored;
        std::filesystem::remove_all(*temporaryDirectory, ignored);
    }
    isDataMaintenanceInProgress.set(false);
    if (failure) std::rethrow_exception(failure);
}

// Works out from the store how far the restore got, so it is correct whether or not the records
// had been swapped.
Task<void> WorkspaceModel::rollbackDataRestore(KORVELRecoverableDataRestore::Prepared prepared, KORVELRecoverableDataRepository& repository) {
    assertOnMain();
    const KORVELRecoverableDataRestore::Journal& journal = prepared.journal;
    KORVELRecoverableDataRepository* store = &repository;
    const KORVELDataStoreSnapshot current = co_await repositories_->run([store] { return store->dataSnapshot(); });
    // Records outside the restore's scope are left out, so they cannot make the comparison fail.
    const KORVELDataStoreSnapshot scoped = current.limited(journal.scope);
    // Records equal to the original need no exchange, and those equal to the replacement are
    // swapped back. Anything else matches neither side of the journal, so this throws before
    // touching the files.
    if (!scoped.hasSameRecords(journal.original)) {
        if (!scoped.hasSameRecords(journal.replacement)) throw KORVELRestoreRecoveryError(KORVELRestoreRecoveryError::Case::rollbackIncomplete);
        co_await repositories_->run([store, &journal] { store->applyDataSnapshot(journal.original, journal.scope, journal.replacement); });
    }
    KORVELRecoverableDataRestore* restore = dataRestore_.get();
    auto files = runOn(*maintenanceExecutor_, [restore, prepared] {
                     // The order matters: if putting the files back throws, the rollback is not
                     // marked complete.
                     restore->rollbackFiles(prepared);
                     restore->completeRollback(prepared);
                 }).withStopToken(std::stop_token());
    co_await std::move(files);
}

}  // namespace korvel

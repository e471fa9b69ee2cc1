/*
 * Builds a backup set from a settings archive, model archives or both in a staging folder, then
 * renames that folder to its final name, so the destination shows a set under that name only once
 * it is complete. backUpMaintenanceSet refuses while other work is active, then holds the archive
 * lease and raises the operation counter while writeMaintenanceBackupSet runs. The writer records
 * and creates the staging folder, fills it and hands the last stage to publishStagedSet on the
 * maintenance executor. Both coroutines hold a failure until their cleanup is done and only then
 * rethrow it.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Application/Workspace/WorkspaceModel.h"
#include "Backup/KORVELAbandonedWorkingFolders.h"
#include "Foundation/KORVELBackupError.h"
#include "Foundation/KORVELBackupError.h"
#include "Foundation/KORVELMaintenanceError.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/NoReplaceMove.h"

namespace korvel {

namespace {

constexpr std::string_view settingsArchiveName = "KORVEL-System-Settings-Backup.zip";

using ArchiveList = std::vector<std::pair<std::filesystem::path, KORVELBackupSetManifest::Kind>>;

// Fingerprints the staged archives, writes the manifest, makes everything durable and publishes
// the folder under its final name. Blocking; runs on the maintenance executor.
WorkspaceModel::PublishedBackupSet publishStagedSet(KORVELBackupService& service, const ArchiveList& archives, const UUID& identifier,
                                                    Date createdAt, const std::filesystem::path& staging,
                                                    const std::filesystem::path& published, const std::filesystem::path& destination,
                                                    const KORVELMaintenanceContext& context) {
    KORVELMaintenanceProgress publishing;
    publishing.operation = KORVELMaintenanceOperation::modelBackup;
    publishing.phase = "Publishing verified backup set";
    context.send(publishing);

    // Fingerprints are taken from the staged files themselves. validate() comes before the write,
    // so a manifest that fails it is never put into the staging folder.
    KORVELBackupSetManifest manifest;
    manifest.identifier = identifier;
    for (const auto& [archive, kind] : archives) manifest.archives.push_back(service.fingerprint(archive, kind));
    manifest.createdAt = createdAt;
    manifest.validate();
    service.writeSetManifest(manifest, staging);
    // Last cancellation check of this function: what follows is only syncing and the rename, so a
    // run cancelled up to here publishes nothing.
    context.checkCancellation();

    // The published name must never point at content that is still only in the page cache: every
    // file and the folder reach the disk before the rename.
    for (const auto& [archive, kind] : archives) syncFile(archive);
    syncFile(staging / std::string(KORVELBackupSetManifest::filename));
    syncFolder(staging);
    moveWithoutReplacing(staging, published);
    // The rename changes entries of the destination folder, so that folder is synced as well;
    // otherwise a power loss could undo the new name after success was reported.
    syncFolder(destination);

    WorkspaceModel::PublishedBackupSet result;
    result.folder = published;
    // Paths are rebuilt under the published folder because those in `archives` still carry the
    // staging name, which is gone after the rename. One settings archive and two model archives
    // give four entries, with the manifest last.
    for (const auto& archive : manifest.archives) result.files.push_back(published / archive.filename);
    result.files.push_back(published / std::string(KORVELBackupSetManifest::filename));
    return result;
}

}  // namespace

Task<std::filesystem::path> WorkspaceModel::backUpMaintenanceSet(std::filesystem::path to, std::optional<KORVELSystemSettingsSnapshot> settingsSnapshot,
                                                                 std::set<std::string> selectedModelIDs, KORVELMaintenanceReport progress) {
    assertOnMain();
    // The refusals come before the lease and the counter are taken, so a throw here leaves nothing
    // to give back.
    if (isSetupModelQuickTestInProgress() || !activeRequestSessionIDs().empty()) {
        throw KORVELMaintenanceError(KORVELMaintenanceError::Case::activeRequest);
    }
    if (!canPerformBackupMaintenance()) throw KORVELMaintenanceError(KORVELMaintenanceError::Case::modelOperationInProgress);
    const UUID lease = localModels_->beginArchiveMaintenance();
    activeModelManagementOperations.set(activeModelManagementOperations() + 1);
    std::exception_ptr failure;
    std::optional<PublishedBackupSet> published;
    try {
        auto writing = writeMaintenanceBackupSet(std::move(to), std::move(settingsSnapshot), std::move(selectedModelIDs), std::move(progress));
        published = co_await std::move(writing);
    } catch (...) {
        failure = std::current_exception();
    }
    // Counted down from the current value, not reset to a saved one, because other operations may
    // have changed it during the await: if this run made it 1 and another made it 2, it must now
    // become 1.
    activeModelManagementOperations.set(activeModelManagementOperations() - 1);
    localModels_->finishArchiveMaintenance(lease);
    if (failure) std::rethrow_exception(failure);
    // Without a failure the await has assigned `published`, so it holds a value here.
    co_return published->folder;
}

Task<WorkspaceModel::PublishedBackupSet> WorkspaceModel::writeMaintenanceBackupSet(std::filesystem::path to,
                                                                                   std::optional<KORVELSystemSettingsSnapshot> settingsSnapshot,
                                                                                   std::set<std::string> selectedModelIDs,
                                                                                   KORVELMaintenanceReport progress) {
    assertOnMain();
    if (!settingsSnapshot && selectedModelIDs.empty()) throw KORVELBackupError::invalidSelection();
    {
        // Runs before the staging folder is recorded or created, so a failed preflight leaves
        // nothing to remove.
        auto preflight = preflightModelBackups(to, modelBackupInstallations(selectedModelIDs), progress);
        co_await std::move(preflight);
    }

    // One identifier goes into the staging name, the published name and the manifest, which ties
    // the three together.
    const UUID identifier = backupSetIdentifier_();
    // Made absolute because the path goes into a record read by a later process, whose working
    // directory may differ.
    const std::filesystem::path staging =
        std::filesystem::absolute(to / (std::string(KORVELAbandonedWorkingFolders::backupSetPrefix) + "-" + identifier.uuidString()));
    const std::filesystem::path published = to / ("KORVEL-Backup-" + identifier.uuidString());
    // Recorded before it exists: a process killed from here on leaves the next start-up a way to
    // find the hidden folder and the archives in it.
    const KORVELPendingFolderRecord record = KORVELAbandonedWorkingFolders::backupSetRecord(KORVELStoragePaths::root());
    const bool recorded = record.record(staging);
    // mkdir fails on a name that already exists, so the cleanup below can only remove a folder
    // this call made. Mode 0700 keeps other users out.
    if (::mkdir(staging.c_str(), 0700) != 0) {
        // Copied at once, since the calls that follow may overwrite errno.
        const int error = errno;
        // A listing made earlier belongs to a folder a killed run left; it stays for the sweep.
        if (recorded) record.forget(staging);
        throw FileError("created", staging, error);
    }

    std::exception_ptr failure;
    PublishedBackupSet result;
    try {
        ArchiveList archives;
        if (settingsSnapshot) {
            const std::filesystem::path archive = staging / std::string(settingsArchiveName);
            auto settings = createSystemSettingsBackup(*settingsSnapshot, archive, progress);
            co_await std::move(settings);
            // Listed only after the archive is written. The settings archive therefore comes first
            // in the manifest, followed by the models in the order they were returned.
            archives.emplace_back(archive, KORVELBackupSetManifest::Kind::settings);
        }
        if (!selectedModelIDs.empty()) {
            auto models = writeInstalledModelBackups(staging, selectedModelIDs, progress);
            std::vector<std::filesystem::path> written = co_await std::move(models);
            for (auto& archive : written) archives.emplace_back(std::move(archive), KORVELBackupSetManifest::Kind::model);
        }
        // The job captures values and the factory, not the model object. The creation time is read
        // here, before the job is handed over, while the service is made inside the job.
        auto factory = backupServiceFactory_;
        std::function<PublishedBackupSet(const KORVELMaintenanceContext&)> publish =
            [factory, archives, identifier, createdAt = now(), staging, published, to](const KORVELMaintenanceContext& context) {
                return publishStagedSet(*factory(), archives, identifier, createdAt, staging, published, to, context);
            };
        auto publishing = runMaintenanceTask<PublishedBackupSet>(progress, std::move(publish));
        result = co_await std::move(publishing);
    } catch (...) {
        failure = std::current_exception();
    }
    // After a successful rename nothing is left under the staging name.
    std::error_code ignored;
    // After a failure this deletes the partial set. The overload with an error code does not
    // throw, so a failed removal cannot hide the original error.
    std::filesystem::remove_all(staging, ignored);
    // symlink_status looks at the name itself without following a link. A folder still found there
    // keeps its record, so the next start-up can find it.
    if (!std::filesystem::exists(std::filesystem::symlink_status(staging, ignored))) record.forget(staging);
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

}  // namespace korvel

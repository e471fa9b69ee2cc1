/*
 * Backs up and restores Client connections and composes the notices that sum up the result. The
 * two entry points without a password only gather a folder or file and lead to a prompt; the two
 * coroutines do the work. Each coroutine claims the coordinator, checks that maintenance is
 * allowed, moves data between the provider store and the archive, and then finishes the operation.
 * Errors go both to the coordinator and to the awaiting caller, and decrypted keys are wiped when
 * the payload's scope ends.
 */
#include <exception>
#include <stdexcept>
#include <string>

#include "Application/Maintenance/KORVELMaintenanceCoordinator.h"
#include "Application/Maintenance/MaintenanceBackupNames.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Foundation/KORVELMaintenanceError.h"
#include "LocalModels/LocalModelLibrary.h"
#include "Views/Maintenance/MaintenancePageModel.h"

namespace korvel {

namespace {

KORVELMaintenanceError busy() { return KORVELMaintenanceError(KORVELMaintenanceError::Case::modelOperationInProgress); }

// Overwrites the API keys a payload carries once it is done with, on every path.
struct SecretsWipe {
    // Holds a non-const reference because wiping changes the entries in place. It must be declared
    // after the payload so that it is destroyed first.
    KORVELClientConnectionsBackupPayload& payload;
    ~SecretsWipe() {
        for (auto& entry : payload.entries) {
            if (entry.credential) KORVELClientArchivePassword::wipe(entry.credential->secret);
        }
    }
};

}  // namespace

// Counts entries that carry a key and entries that should have one but do not. Connections without
// authentication fall in neither group, so two keyed entries and one such connection give "2 API
// keys" and no remark.
std::string MaintenancePageModel::clientBackupNotice(const KORVELClientConnectionsBackupPayload& payload, bool includedCredentials) {
    std::size_t keys = 0;
    std::size_t withoutKey = 0;
    for (const auto& entry : payload.entries) {
        if (entry.credential) {
            ++keys;
        } else if (entry.configuration.authentication != ProviderConnection::Authentication::none) {
            ++withoutKey;
        }
    }
    std::string notice = "Client Connections backup verified with " + (keys == 1 ? std::string("one API key") : std::to_string(keys) + " API keys") + ".";
    // When keys were left out on purpose, their absence is expected and not mentioned.
    if (includedCredentials && withoutKey > 0) {
        notice += withoutKey == 1 ? " One connection had no saved key." : " " + std::to_string(withoutKey) + " connections had no saved key.";
    }
    return notice;
}

// The restored count is stated even when it is zero, while the other sentences appear only when
// they apply.
std::string MaintenancePageModel::clientRestoreNotice(const KORVELClientRestoreResult& result, bool archiveAuthenticated) {
    std::string notice = "Client connections restored: " + std::to_string(result.restoredCount) + ".";
    if (result.keptExistingCount > 0) notice += " Existing connections kept: " + std::to_string(result.keptExistingCount) + ".";
    if (result.needsCredentialCount > 0) notice += " Restored connections that need an API key in Settings → Client: " + std::to_string(result.needsCredentialCount) + ".";
    // Asks for a review only if something was restored and the archive was not authenticated.
    if (result.restoredCount > 0 && !archiveAuthenticated) notice += " Review and enable the imported connections in Settings → Client.";
    if (result.defaultTargetRestored) notice += " The saved Client default was restored.";
    return notice;
}

// Writes nothing yet. The prompt collects the password and options, and the overload below creates
// the backup.
void MaintenancePageModel::backUpClientConnections() {
    const std::optional<std::filesystem::path> folder = chooseDirectory(clientBackupFolderTitle, true);
    if (!folder) return;
    clientArchivePrompt.set(KORVELClientArchivePrompt::backup(*folder));
}

void MaintenancePageModel::chooseClientConnectionsArchive() {
    // The dialog may answer after the page is gone, so the callback carries a weak flag and tests
    // it before using this.
    chooseRestoreFile(clientArchiveFileTitle, clientArchiveNamePattern, [this, alive = std::weak_ptr<bool>(alive_)](std::optional<std::filesystem::path> file) {
        if (!file || alive.expired()) return;
        (void)inspectClientArchive(std::move(*file));
    });
}

// The page may go while the archive is written: after the first suspension only the frame's own
// references, to application-lifetime objects, are used.
Task<void> MaintenancePageModel::backUpClientConnections(std::filesystem::path folder, bool includeCredentials,
                                                         std::shared_ptr<const KORVELClientArchivePassword> password) {
    KORVELMaintenanceCoordinator& coordinator = coordinator_;
    WorkspaceModel& workspace = workspace_;
    const Date started = now();
    // Thrown outside the try block on purpose of order: the running operation belongs to someone
    // else and must not be marked as failed.
    if (!coordinator.begin(KORVELMaintenanceOperation::clientBackup, "Preparing Client Connections backup", started)) throw busy();
    std::filesystem::path destination;
    std::string notice;
    try {
        // The checks sit inside the try block because the operation has begun, so a refusal has to
        // end it through fail.
        workspace.localModels().validateArchiveDestination(folder);
        destination = clientConnectionsBackupDestination(folder, started);
        if (!workspace.canPerformBackupMaintenance()) throw busy();
        KORVELClientConnectionsBackupPayload payload = workspace.providers().makeClientBackup(includeCredentials);
        const SecretsWipe wipe{payload};
        // Composed while the payload still exists, since it is wiped and destroyed when the block
        // ends. It is shown only after the write succeeds.
        notice = clientBackupNotice(payload, includeCredentials);
        std::optional<std::string> secret;
        if (password) secret = password->value();
        // Made before it is awaited: no temporaries in the awaited expression.
        auto writing = writeClientArchive(payload, destination, std::move(secret));
        co_await std::move(writing);
    } catch (...) {
        coordinator.fail(std::current_exception());
        // Rethrown so that the awaiting caller learns of the failure as well as the status area.
        throw;
    }
    if (!coordinator.isRunning()) co_return;
    coordinator.notice.set(std::move(notice));
    coordinator.revealURL.set(destination);
    coordinator.finish(KORVELMaintenanceCoordinator::Outcome::completed);
}

// Claims the coordinator before reading, so no other maintenance operation can begin through it
// while the archive is being decoded.
Task<void> MaintenancePageModel::restoreClientConnections(std::filesystem::path file, std::shared_ptr<const KORVELClientArchivePassword> password) {
    KORVELMaintenanceCoordinator& coordinator = coordinator_;
    WorkspaceModel& workspace = workspace_;
    if (!coordinator.begin(KORVELMaintenanceOperation::clientRestore, "Reading Client Connections backup", now())) throw busy();
    std::string notice;
    try {
        std::optional<std::string> secret;
        if (password) secret = password->value();
        auto reading = readClientArchive(std::move(file), std::move(secret));
        KORVELClientConnectionsArchive::ReadResult read = co_await std::move(reading);
        // Placed straight after the read, so the decoded keys are wiped even if the check or the
        // restore below throws.
        const SecretsWipe wipe{read.payload};
        // Asked after the read because other work may have started while this coroutine was
        // suspended. Nothing has been changed in the provider store at this point.
        if (!workspace.canPerformBackupMaintenance()) throw busy();
        const KORVELClientRestoreResult result = workspace.providers().restoreClientBackup(read.payload, read.archiveAuthenticated);
        // An archive's authentication state affects both the restore itself and the advice given
        // in the notice.
        notice = clientRestoreNotice(result, read.archiveAuthenticated);
    } catch (...) {
        coordinator.fail(std::current_exception());
        throw;
    }
    // Leaves the coordinator alone if the operation already ended during the suspension.
    if (!coordinator.isRunning()) co_return;
    coordinator.notice.set(std::move(notice));
    coordinator.revealURL.set(std::nullopt);
    coordinator.finish(KORVELMaintenanceCoordinator::Outcome::completed);
}

}  // namespace korvel

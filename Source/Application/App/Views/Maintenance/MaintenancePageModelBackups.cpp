/*
 * Starts data backups and combined model and settings backups, and supplies the folder, file and
 * progress helpers that the page's other operations share. Both backups follow one path: ask for a
 * folder, claim the coordinator, then run a coroutine on the main executor that awaits the
 * workspace and reports the result. The coroutines receive the workspace, the coordinator and a
 * progress callback as arguments instead of the page, so they can finish after it is gone. The
 * coordinator must be claimed before the task starts, because the task ends by failing or
 * finishing that operation.
 */
#include "Views/Maintenance/MaintenancePageModel.h"

#include <QFileDialog>

#include "Application/Maintenance/KORVELMaintenanceCoordinator.h"
#include "Application/Maintenance/MaintenanceBackupNames.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Backup/KORVELBackupDestinationPolicy.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "LocalModels/LocalModelLibrary.h"
#include "Views/Shell/FileChooser.h"
#include "Views/Shell/FolderChooser.h"

namespace korvel {

namespace {

// Gives the event loop one turn, so the status area can draw the operation that just began.
auto yieldOnce() { return sleep(Executor::Clock::duration::zero()); }

// The body of a data backup. It holds only what outlives the page: the workspace and the
// coordinator, both the application's.
Task<void> dataBackupTask(WorkspaceModel& workspace, KORVELMaintenanceCoordinator& coordinator, KORVELMaintenanceReport progress,
                          std::filesystem::path destination, KORVELBackupSelection selection) {
    std::exception_ptr failure;
    try {
        // Without this pause, work done before the backup first suspends would delay drawing the
        // status that begin has just set.
        co_await yieldOnce();
        auto backup = workspace.createDataBackup(destination, selection, std::move(progress));
        co_await std::move(backup);
        // Runs inside the try block, so an archive that fails verification is reported like a
        // failed backup and the success notice is not reached.
        KORVELBackupDestinationPolicy::verifyProducedArchive(destination);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        coordinator.fail(failure);
        co_return;
    }
    // If the operation was ended while the backup was suspended, its state is not overwritten with
    // a success.
    if (!coordinator.isRunning()) co_return;
    coordinator.notice.set("Backup created and verified: " + destination.string());
    coordinator.revealURL.set(destination);
    coordinator.finish(KORVELMaintenanceCoordinator::Outcome::completed);
}

Task<void> backupSetTask(WorkspaceModel& workspace, KORVELMaintenanceCoordinator& coordinator, KORVELMaintenanceReport progress,
                         std::filesystem::path folder, std::optional<KORVELSystemSettingsSnapshot> snapshot, std::set<std::string> modelIDs) {
    std::exception_ptr failure;
    std::filesystem::path published;
    // Both values are read before the snapshot and the identifiers are moved into the workspace
    // call, since the notice needs them afterwards.
    const bool withSettings = snapshot.has_value();
    const std::size_t modelCount = modelIDs.size();
    try {
        co_await yieldOnce();
        auto backup = workspace.backUpMaintenanceSet(folder, std::move(snapshot), std::move(modelIDs), std::move(progress));
        // The workspace decides the final path, so the location to reveal is known only once this
        // completes.
        published = co_await std::move(backup);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        coordinator.fail(failure);
        co_return;
    }
    if (!coordinator.isRunning()) co_return;
    // Two models with settings give "Verified backup set created for 2 models and System
    // Settings."
    coordinator.notice.set("Verified backup set created for " + std::to_string(modelCount) + " models" +
                           (withSettings ? " and System Settings" : "") + ".");
    coordinator.revealURL.set(published);
    coordinator.finish(KORVELMaintenanceCoordinator::Outcome::completed);
}

}  // namespace

// Blocks until the dialog closes and returns nothing when no folder was chosen, which callers
// treat as a cancel. Backups allow a new folder to be created, while inspecting an existing backup
// does not.
std::optional<std::filesystem::path> MaintenancePageModel::chooseDirectory(const std::string& title, bool allowsCreation) {
    FolderChooser::Request request;
    request.title = QString::fromStdString(title);
    request.prompt = QString::fromUtf8(chooseButtonTitle);
    request.allowsCreation = allowsCreation;
    request.nonNative = true;
    return folderChooser_.choose(request);
}

// The answer arrives through the callback rather than as a return value, so what the callback
// captures has to stay valid until then.
void MaintenancePageModel::chooseRestoreFile(const std::string& title, const std::string& namePattern,
                                             std::function<void(std::optional<std::filesystem::path>)> chosen) {
    FileChooser::Request request;
    request.title = QString::fromStdString(title);
    request.namePatterns = {QString::fromStdString(namePattern)};
    request.multipleFiles = false;
    request.nonNative = true;
    fileChooser_->choose(request, [chosen = std::move(chosen)](const FileChooser::Outcome& outcome) {
        std::optional<std::filesystem::path> file;
        // An empty choice or a location that is not a local file is delivered as no file, so the
        // callback has one cancel case to handle.
        if (!outcome.files.isEmpty() && outcome.files.front().isLocalFile()) {
            file = std::filesystem::path(outcome.files.front().toLocalFile().toStdString());
        }
        if (chosen) chosen(std::move(file));
    });
}

KORVELMaintenanceReport MaintenancePageModel::progressForwarder() const {
    // Captures the coordinator and a copy of the clock instead of the page, because reports can
    // arrive after the page is gone. Capturing this would leave a dangling pointer.
    return [&coordinator = coordinator_, now = now_](const KORVELMaintenanceProgress& report) { coordinator.update(report, now()); };
}

// The folder is chosen before the coordinator is claimed, so a cancelled dialog leaves no
// operation running.
void MaintenancePageModel::createDataBackup() {
    const std::optional<std::filesystem::path> folder = chooseDirectory(dataBackupFolderTitle, true);
    if (!folder) return;
    // One timestamp serves both the archive name and the operation's start, so the two agree.
    const Date started = now();
    std::filesystem::path destination = dataBackupDestination(*folder, dataBackupPrefix, started);
    const KORVELBackupSelection selection = dataBackupSelection();
    if (!coordinator_.begin(KORVELMaintenanceOperation::dataBackup, "Preparing backup", started)) return;
    runningOperation = WorkspaceTask::start(workspace_.mainExecutor(),
                                            dataBackupTask(workspace_, coordinator_, progressForwarder(), std::move(destination), selection));
}

void MaintenancePageModel::backUpMaintenanceSelection() {
    std::set<std::string> modelIDs;
    // Collecting into a set drops repeated identifiers, which also keeps the model count in the
    // final notice correct.
    for (const std::string& id : selectedBackupModelIDs()) modelIDs.insert(id);
    std::optional<KORVELSystemSettingsSnapshot> snapshot;
    // The settings are captured before the dialog opens, so the backup holds them as they were
    // when the user asked for it.
    if (backUpSettingsWithModels()) snapshot = systemSettingsSnapshot();
    // Settings alone or models alone are enough; with neither, no dialog is shown.
    if (modelIDs.empty() && !snapshot) return;
    const std::optional<std::filesystem::path> folder = chooseDirectory(backupSetFolderTitle, true);
    if (!folder) return;
    if (!coordinator_.begin(KORVELMaintenanceOperation::modelBackup, "Preparing backup set", now())) return;
    runningOperation = WorkspaceTask::start(
        workspace_.mainExecutor(), backupSetTask(workspace_, coordinator_, progressForwarder(), *folder, std::move(snapshot), std::move(modelIDs)));
}

}  // namespace korvel

#include "Views/Maintenance/MaintenancePageModel.h"

#include "Application/Maintenance/MaintenanceBackupNames.h"
#include "Application/Workspace/WorkspaceModel.h"

namespace korvel {

namespace {

ClearScopeCounts scopeCounts(const WorkspaceModel& workspace) {
    const WorkspaceModel::BackupScopeCounts counts = workspace.backupScopeCounts();
    return {counts.notebooks, counts.history, counts.archive};
}

}  // namespace

void MaintenancePageModel::prepareFactoryReset() {
    if (actions_.prepareFactoryReset) {
        actions_.prepareFactoryReset();
        return;
    }
    FactoryResetSelection selection = factoryResetSelection(installedModels(), excludedResetModelIDs(), backUpSystemSettingsBeforeReset());
    if (factoryResetNeedsFolder(selection)) {
        selection.directory = chooseDirectory(preResetFolderTitle, true);
        if (!selection.directory) return;
    }
    pendingFactoryReset.set(std::move(selection));
    confirmationKind.set(MaintenanceConfirmationKind::factoryReset);
}

void MaintenancePageModel::prepareClearLocalData() {
    if (actions_.prepareClearLocalData) {
        actions_.prepareClearLocalData();
        return;
    }
    if (exportBeforeClear()) {
        const std::optional<std::filesystem::path> folder = chooseDirectory(preClearFolderTitle, true);
        if (!folder) return;
        pendingClearBackupURL.set(dataBackupDestination(*folder, preClearBackupPrefix, now()));
    } else {
        pendingClearBackupURL.set(std::nullopt);
    }
    confirmationKind.set(MaintenanceConfirmationKind::clearData);
}

std::string MaintenancePageModel::clearDataScopeSummary() const {
    return korvel::clearDataScopeSummary(scopeCounts(workspace_), clearDataSelection());
}

std::string MaintenancePageModel::confirmationMessage() const {
    const std::optional<MaintenanceConfirmationKind> kind = confirmationKind();
    if (!kind) return {};
    switch (*kind) {
        case MaintenanceConfirmationKind::clearData:
            return clearDataConfirmationMessage(scopeCounts(workspace_), clearDataSelection(), exportBeforeClear());
        case MaintenanceConfirmationKind::factoryReset: return factoryResetConfirmationMessage(pendingFactoryReset());
        case MaintenanceConfirmationKind::restoreBackupSet: return backupSetConfirmationMessage(pendingBackupSetRestore());
    }
    return {};
}

}  // namespace korvel

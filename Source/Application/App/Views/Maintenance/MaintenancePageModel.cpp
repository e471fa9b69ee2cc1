/*
 * Holds the page's rules and runs its confirmation dialog, with no widgets involved. The rules are
 * computed on every call from the workspace, the coordinator and the observed fields, so no result
 * is stored that could go stale. A confirmation starts when confirmationKind is set;
 * presentConfirmation turns that kind into an alert, and the answer leads to confirm or
 * cancelConfirmation, which both clear the kind. Confirm then starts the operation, through the
 * page's own action if one was given and otherwise through the model's method.
 */
#include "Views/Maintenance/MaintenancePageModel.h"

#include "Application/Maintenance/KORVELMaintenanceCoordinator.h"
#include "Application/Maintenance/MaintenanceBackupNames.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "LocalModels/LocalModelLibrary.h"
#include "Providers/ProviderConnectionStore.h"
#include "Views/Shell/FileChooser.h"
#include "Views/Shell/FolderChooser.h"

namespace korvel {

std::string_view rawValueOf(MaintenanceTab tab) {
    switch (tab) {
        case MaintenanceTab::backup: return "backup";
        case MaintenanceTab::restore: return "restore";
        case MaintenanceTab::reset: return "reset";
    }
    // Reached only by a value outside the enumerators. With no default label in the switch, a
    // compiler can still warn when a new tab is left out.
    return "backup";
}

std::string_view titleOf(MaintenanceTab tab) {
    switch (tab) {
        case MaintenanceTab::backup: return "Backup";
        case MaintenanceTab::restore: return "Restore";
        case MaintenanceTab::reset: return "Reset";
    }
    return "Backup";
}

// An empty `now` is replaced by the system clock, so now() can be called without a check.
MaintenancePageModel::MaintenancePageModel(WorkspaceModel& workspace, KORVELMaintenanceCoordinator& coordinator, FolderChooser& folderChooser,
                                           KORVELAlertPresenting& alerts, std::function<Date()> now, Actions actions)
    : registrar(coordinator.registrar.executor()),
      workspace_(workspace),
      coordinator_(coordinator),
      folderChooser_(folderChooser),
      alerts_(alerts),
      now_(now ? std::move(now) : [] { return Date::now(); }),
      fileChooser_(std::make_unique<FileChooser>()),
      actions_(std::move(actions)) {
    // Both subscriptions move one counter, so a change in either source refreshes readers of
    // installed models and of connections alike.
    libraryChanges_ = workspace_.localModels().changes().observe([this] { sourcesRevision.set(sourcesRevision() + 1); });
    connectionChanges_ = workspace_.providers().changes().observe([this] { sourcesRevision.set(sourcesRevision() + 1); });
}

// Defined here because the header only forward-declares FileChooser, and unique_ptr needs the
// complete type to delete it.
MaintenancePageModel::~MaintenancePageModel() = default;

bool MaintenancePageModel::showsWarning() const { return !workspace_.canPerformBackupMaintenance(); }

// Wider than showsWarning: a running operation or an inspection also disables the cards, but
// without the orange warning.
bool MaintenancePageModel::isPageDisabled() const {
    return coordinator_.isRunning() || inspectingRestoreBackup() || inspectingClientArchive() || !workspace_.canPerformBackupMaintenance();
}

bool MaintenancePageModel::showsStatusArea() const { return coordinator_.progress().has_value() && coordinator_.startedAt().has_value(); }

std::vector<CuratedModel> MaintenancePageModel::installedModels() const {
    (void)sourcesRevision();
    // The revision is read above and its value dropped; the read alone ties this result to the
    // counter, since the library is not an observed field.
    return workspace_.localModels().installedModels();
}

// Exclusions are stored rather than selections, so a newly installed model starts out selected.
// With A and B installed and B excluded the result is A; installing C makes it A, C.
std::vector<std::string> MaintenancePageModel::selectedBackupModelIDs() const {
    std::vector<std::string> ids;
    for (const CuratedModel& model : selectedBackupModels(installedModels(), excludedBackupModelIDs())) {
        ids.push_back(model.id);
    }
    return ids;
}

// System Settings alone are enough, even with every model excluded.
bool MaintenancePageModel::canBackUpSelected() const { return backUpSettingsWithModels() || !selectedBackupModelIDs().empty(); }

bool MaintenancePageModel::hasClientConnections() const {
    (void)sourcesRevision();
    return !workspace_.providers().connections().empty();
}

std::string MaintenancePageModel::confirmationTitle(std::optional<MaintenanceConfirmationKind> kind) {
    if (kind == MaintenanceConfirmationKind::factoryReset) return "Reset KORVEL to factory settings?";
    if (kind == MaintenanceConfirmationKind::restoreBackupSet) return "Restore the selected backup items?";
    // Also the title when there is no kind.
    return "Clear the selected local data?";
}

std::vector<MaintenanceConfirmationButton> MaintenancePageModel::confirmationButtons(std::optional<MaintenanceConfirmationKind> kind) const {
    using Role = MaintenanceConfirmationButton::Role;
    std::vector<MaintenanceConfirmationButton> buttons;
    if (kind == MaintenanceConfirmationKind::clearData) buttons.push_back({"Clear Selected Data", Role::destructive});
    // This title depends on pendingFactoryReset, so that must be set before the dialog is built.
    if (kind == MaintenanceConfirmationKind::factoryReset) buttons.push_back({factoryResetActionTitle(), Role::destructive});
    if (kind == MaintenanceConfirmationKind::restoreBackupSet) buttons.push_back({"Restore with These Choices", Role::none});
    // Stays last: presentConfirmation takes the last button as the default and index 0 as the
    // action.
    buttons.push_back({"Cancel", Role::cancel});
    return buttons;
}

void MaintenancePageModel::presentConfirmation() {
    const std::optional<MaintenanceConfirmationKind> kind = confirmationKind();
    if (!kind) return;
    const std::vector<MaintenanceConfirmationButton> buttons = confirmationButtons(kind);
    KORVELAlert alert;
    alert.style = KORVELAlert::Style::warning;
    alert.messageText = confirmationTitle(kind);
    alert.informativeText = confirmationMessage();
    alert.buttons.clear();
    for (std::size_t index = 0; index < buttons.size(); ++index) {
        alert.buttons.push_back(buttons[index].title);
        if (buttons[index].role == MaintenanceConfirmationButton::Role::destructive) alert.destructiveButtons.push_back(index);
    }
    // "Cancel" answers Return, Escape, closing the box and an alert transcript.
    alert.defaultButton = buttons.size() - 1;
    const KORVELAlertResponse response = alerts_.present(alert);
    // The size check matters if Cancel is the only button, because index 0 would then be Cancel.
    // With a kind there are two buttons: 0 confirms, 1 cancels.
    if (buttons.size() > 1 && response.buttonIndex == 0) {
        confirm();
    } else {
        cancelConfirmation();
    }
}

void MaintenancePageModel::confirm() {
    const std::optional<MaintenanceConfirmationKind> kind = confirmationKind();
    // Cleared before anything runs, so a second call finds no kind and returns without starting
    // the operation again.
    confirmationKind.set(std::nullopt);
    if (!kind) return;
    const std::function<void()>* execute = nullptr;
    // The model runs each operation itself unless the page was given its own action.
    switch (*kind) {
        case MaintenanceConfirmationKind::clearData:
            if (!actions_.executeClearLocalData) {
                executeClearLocalData();
                return;
            }
            execute = &actions_.executeClearLocalData;
            break;
        case MaintenanceConfirmationKind::factoryReset:
            if (!actions_.executeFactoryReset) {
                executeFactoryReset();
                return;
            }
            execute = &actions_.executeFactoryReset;
            break;
        case MaintenanceConfirmationKind::restoreBackupSet:
            if (!actions_.executeBackupSetRestore) {
                executeBackupSetRestore();
                return;
            }
            execute = &actions_.executeBackupSetRestore;
            break;
    }
    // The pointer stays null if the kind matched no case.
    if (execute != nullptr && *execute) (*execute)();
}

void MaintenancePageModel::cancelConfirmation() { confirmationKind.set(std::nullopt); }


}  // namespace korvel

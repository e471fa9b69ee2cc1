/*
 * Carries out the two operations that wipe local state, a factory reset and a clear of local data.
 * A prepare method collects the choices and a backup folder and raises a confirmation; the
 * matching execute method takes the confirmation down, claims the coordinator with begin and
 * starts a coroutine on the workspace's main executor. The coroutine copies the references it
 * needs before its first suspension, because the page may be destroyed while it runs, and looks at
 * alive before it touches a page field again. Success or failure reaches the user through the
 * coordinator rather than the page.
 */
#include "Views/Maintenance/MaintenancePageModel.h"

#include "Announcements/KORVELAnnouncementCoordinator.h"
#include "Application/Companion/CompanionDesktopState.h"
#include "Application/KORVELLaunchPreferences.h"
#include "Application/Maintenance/KORVELMaintenanceCoordinator.h"
#include "Application/Maintenance/MaintenanceBackupNames.h"
#include "Application/Settings/SettingsViewState.h"
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Backup/KORVELBackupDestinationPolicy.h"
#include "Companion/CompanionShortcutManager.h"
#include "Companion/KORVELPersonalisationPreferences.h"
#include "Foundation/KORVELBundleInfo.h"
#include "KORVELCore/Memory/LocalMemoryBudgetPolicy.h"
#include "KORVELCore/ModelOutput/KORVELReasoningPreferenceKeys.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "LocalModels/LocalModelLibrary.h"
#include "Providers/PrivateModePreferences.h"
#include "Reader/ReaderService.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"

namespace korvel {

namespace {

// Stored as the limit and also shown as the text "4" in the drafts, so both places agree after a
// reset.
constexpr std::int64_t factoryMemoryLimitGiB = 4;

// Gives the event loop one turn, so the status area can draw the operation that just began.
auto yieldOnce() { return sleep(Executor::Clock::duration::zero()); }

ClearScopeCounts scopeCounts(const WorkspaceModel& workspace) {
    const WorkspaceModel::BackupScopeCounts counts = workspace.backupScopeCounts();
    return {counts.notebooks, counts.history, counts.archive};
}

// Every preference the workspace's reset leaves alone, in a fixed order; a failed announcements
// reset stops it before the Settings preferences. `resetMemoryDraft` and `clearExclusions` touch
// the page, which may be gone by then.
Task<void> resetOtherPreferences(WorkspaceModel& workspace, MaintenancePageModel::SettingsSources in, std::function<void()> resetMemoryDraft,
                                 std::function<void()> clearExclusions) {
    LocalModelLibrary& library = workspace.localModels();
    CompanionDesktopState& desktop = workspace.companionDesktopState();
    UserDefaults& defaults = *in.defaults;

    in.appearance->setInterfaceSkin(KORVELInterfaceSkin::standard);
    in.appearance->setFontSize(KORVELFontSize::standard);
    in.launch->setDestination(KORVELLaunchDestination::sessionWindow);
    workspace.privateModePreferences().setEnabled(false);
    // Cancel has to come before the handle is cleared on the next line, as the handle is the way
    // to reach the running selection.
    if (const std::optional<WorkspaceTask> selectionTask = workspace.privateModeSelectionTask()) selectionTask->cancel();
    workspace.privateModeSelectionTask.set(std::nullopt);
    workspace.privateModeSelectionEpoch.set(std::nullopt);
    if (in.setupAssistant != nullptr) {
        in.setupAssistant->state.set(KORVELSetupPersistentState{});
        in.setupAssistant->persist();
    }
    if (in.resetFirstRunConsent) in.resetFirstRunConsent();
    if (KORVELAnnouncementCoordinator* announcements = in.announcements ? in.announcements() : nullptr) {
        auto announcementsReset = announcements->resetForFactoryResetAndWait();
        co_await std::move(announcementsReset);
    }

    // The wait above may have outlived the page, which is why the drafts are reached through a
    // callback that checks for it.
    resetMemoryDraft();
    // The limit is written as a value and not removed, so the next snapshot reads 4 GiB instead of
    // a limit worked out from the machine's memory.
    defaults.setInteger(LocalMemoryBudgetPolicy::storageKey, factoryMemoryLimitGiB);
    using Keys = KORVELReasoningPreferenceKeys;
    for (const std::string_view key : {Keys::separatesReasoning, Keys::nemotronThinkingEnabled, Keys::reasoningPanelExpanded,
                                       Keys::includeReasoningInExports, Keys::retainRawModelStreamForDiagnostics}) {
        defaults.setBoolean(key, false);
    }
    defaults.setInteger(MaintenancePageModel::manualMaximumOutputTokensKey, 0);
    in.reader->resetPreferences(true);
    desktop.preferences().reset();
    KORVELPersonalisationPreferences(in.defaults).setStoredName(std::nullopt);
    desktop.reset();
    in.shortcuts->reset();
    library.setAutomaticallyResumesInterruptedDownloads(true);
    workspace.setAutomaticModelCaching(true);
    library.clearDisabledModelIDs();
    clearExclusions();
}

}  // namespace

// A handler in actions_ replaces the whole method. Otherwise the choices are frozen into a
// FactoryResetSelection now, so what executeFactoryReset later carries out is what the
// confirmation described, even if the page's settings change in between.
void MaintenancePageModel::prepareFactoryReset() {
    if (actions_.prepareFactoryReset) {
        actions_.prepareFactoryReset();
        return;
    }
    FactoryResetSelection selection = factoryResetSelection(installedModels(), excludedResetModelIDs(), backUpSystemSettingsBeforeReset());
    if (factoryResetNeedsFolder(selection)) {
        // A folder is asked for only if the selection has something to put there. Cancelling the
        // chooser returns before a field is set, so no confirmation appears.
        selection.directory = chooseDirectory(preResetFolderTitle, true);
        if (!selection.directory) return;
    }
    // Set before confirmationKind, since confirmationMessage reads this selection as soon as the
    // kind is factoryReset.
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
        // Drops a destination left by an earlier attempt, which would otherwise bring a backup
        // nobody asked for this time.
        pendingClearBackupURL.set(std::nullopt);
    }
    confirmationKind.set(MaintenanceConfirmationKind::clearData);
}

void MaintenancePageModel::executeFactoryReset() {
    confirmationKind.set(std::nullopt);
    const std::optional<FactoryResetSelection> selection = pendingFactoryReset();
    if (!selection) return;
    // Consumed before the work starts: a second call finds no selection and returns above, so one
    // confirmation starts at most one reset.
    pendingFactoryReset.set(std::nullopt);
    std::optional<std::filesystem::path> settingsArchive;
    std::optional<KORVELSystemSettingsSnapshot> snapshot;
    // The snapshot is read now, while the settings still hold the user's values; the reset
    // overwrites them. Without a folder or without the settings choice, both values stay empty and
    // no settings archive is requested.
    if (selection->includesSettings && selection->directory) {
        settingsArchive = dataBackupDestination(*selection->directory, systemSettingsBackupPrefix, now());
        snapshot = systemSettingsSnapshot();
    }
    if (!coordinator_.begin(KORVELMaintenanceOperation::factoryReset, "Preparing factory reset", now())) return;
    runningOperation = WorkspaceTask::start(workspace_.mainExecutor(), factoryResetTask(*selection, std::move(settingsArchive), std::move(snapshot)));
}

Task<void> MaintenancePageModel::factoryResetTask(FactoryResetSelection selection, std::optional<std::filesystem::path> settingsArchive,
                                                  std::optional<KORVELSystemSettingsSnapshot> settingsSnapshot) {
    // Taken while the page still exists. After a suspension the coroutine goes through these
    // locals, not through this, because its frame can outlive the page.
    const std::weak_ptr<bool> alive = alive_;
    WorkspaceModel& workspace = workspace_;
    KORVELMaintenanceCoordinator& coordinator = coordinator_;
    const SettingsSources in = settings_;

    WorkspaceModel::FactoryResetRequest request;
    request.systemSettingsBackupURL = std::move(settingsArchive);
    request.systemSettingsSnapshot = std::move(settingsSnapshot);
    // Exactly the models chosen for a backup; an empty set backs up none (no set would mean all).
    std::set<std::string> backedUp;
    for (const CuratedModel& model : selection.backedUpModels) backedUp.insert(model.id);
    if (!backedUp.empty()) request.modelBackupDirectory = selection.directory;
    request.selectedModelIDs = backedUp;
    request.confirmedInstalledModelIDs = selection.installedModelIDs();
    request.backupSetDestination = selection.directory;
    request.defaults = in.defaults;
    request.defaultsDomainName = KORVELBundleInfo::main().identifier();

    const KORVELMaintenanceReport progress = progressForwarder();
    SettingsViewState* const settingsView = settingsViewState_;
    // this is captured but used only behind the alive check. settingsView is a plain pointer, may
    // be null, and is likewise reached only while the page exists.
    const auto resetMemoryDraft = [this, alive, settingsView] {
        if (alive.expired()) return;
        const std::string draft = std::to_string(factoryMemoryLimitGiB);
        memoryLimitDraft.set(draft);
        if (settingsView != nullptr) settingsView->localMemoryBudgetDraft.set(draft);
    };
    const auto clearExclusions = [this, alive] {
        if (!alive.expired()) excludedResetModelIDs.set({});
    };

    std::optional<std::filesystem::path> revealed;
    std::exception_ptr failure;
    // Both steps share one try block, so the remaining preferences are reset only after the
    // workspace's own reset has succeeded.
    try {
        co_await yieldOnce();
        auto reset = workspace.resetToFactorySettings(std::move(request), progress);
        revealed = co_await std::move(reset);
        auto preferences = resetOtherPreferences(workspace, in, resetMemoryDraft, clearExclusions);
        co_await std::move(preferences);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        coordinator.fail(failure);
        co_return;
    }
    // An operation no longer running has its outcome already; leaving here keeps that from being
    // overwritten with completed.
    if (!coordinator.isRunning()) co_return;
    coordinator.notice.set(factoryResetNotice);
    // The path the reset returned comes first, then the chosen folder; if both are empty there is
    // nothing to reveal.
    coordinator.revealURL.set(revealed ? revealed : selection.directory);
    coordinator.finish(KORVELMaintenanceCoordinator::Outcome::completed);
}

// Unlike the factory reset, the scope is read from the page at this moment, whereas the backup
// destination was settled in prepareClearLocalData.
void MaintenancePageModel::executeClearLocalData() {
    confirmationKind.set(std::nullopt);
    const std::optional<std::filesystem::path> backup = pendingClearBackupURL();
    const KORVELBackupSelection selection = clearDataSelection();
    if (!coordinator_.begin(KORVELMaintenanceOperation::clearData, "Preparing clear operation", now())) return;
    runningOperation = WorkspaceTask::start(workspace_.mainExecutor(), clearLocalDataTask(selection, backup));
}

Task<void> MaintenancePageModel::clearLocalDataTask(KORVELBackupSelection selection, std::optional<std::filesystem::path> backup) {
    const std::weak_ptr<bool> alive = alive_;
    WorkspaceModel& workspace = workspace_;
    KORVELMaintenanceCoordinator& coordinator = coordinator_;
    const KORVELMaintenanceReport progress = progressForwarder();
    std::exception_ptr failure;
    try {
        co_await yieldOnce();
        auto clearing = workspace.clearLocalData(selection, backup, progress);
        co_await std::move(clearing);
        // Runs after the clearing, which is handed the archive's path; an exception from the check
        // reports the run as failed, not cleared.
        if (backup) KORVELBackupDestinationPolicy::verifyProducedArchive(*backup);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        coordinator.fail(failure);
    } else if (coordinator.isRunning()) {
        coordinator.notice.set(backup ? clearedWithBackupNotice : clearedNotice);
        coordinator.revealURL.set(backup);
        coordinator.finish(KORVELMaintenanceCoordinator::Outcome::completed);
    }
    // A later clear asks for its backup folder again.
    if (!alive.expired()) pendingClearBackupURL.set(std::nullopt);
}

// The korvel:: prefix is needed: inside the class the plain name finds this member, which takes no
// arguments.
std::string MaintenancePageModel::clearDataScopeSummary() const {
    return korvel::clearDataScopeSummary(scopeCounts(workspace_), clearDataSelection());
}

// The text is built from the present state at each call, so the counts and choices for a clear are
// current, while a factory reset describes its frozen selection. No open confirmation gives an
// empty string.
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

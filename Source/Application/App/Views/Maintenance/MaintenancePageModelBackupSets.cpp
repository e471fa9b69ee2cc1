/*
 * Inspects a chosen backup folder, lets the user pick models and one settings archive from it, and
 * restores that choice. Inspection fills the page's observable fields, and the card, the selection
 * helpers and the restore plan are recomputed from those fields on demand. Restoring takes two
 * steps: preparing freezes the current choice and asks for confirmation, then executing claims the
 * coordinator and starts a background task. That task checks the settings again, restores models
 * first and settings second, and reports to the coordinator. Coroutines hold a weak liveness flag
 * because the page can be destroyed while they are suspended.
 */
#include "Views/Maintenance/MaintenancePageModel.h"

#include "Application/Maintenance/KORVELMaintenanceCoordinator.h"
#include "Application/Maintenance/MaintenanceBackupNames.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/ErrorDescription.h"

namespace korvel {

namespace {

// Finds the exception's type by rethrowing it, since an exception_ptr cannot be inspected
// directly. The pointer must not be null, because rethrowing a null one is undefined.
bool isCancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Keeps the order of the choices and does not merge duplicates. Plans are compared between
// preparation and execution, so both build their model list through this function.
std::vector<CuratedModel> modelsOf(const std::vector<KORVELModelRestoreChoice>& choices) {
    std::vector<CuratedModel> models;
    for (const KORVELModelRestoreChoice& choice : choices) models.push_back(choice.model);
    return models;
}

// Touches the page only while it exists.
Task<void> inspectionTask(MaintenancePageModel& page, std::weak_ptr<bool> alive, WorkspaceModel& workspace, std::filesystem::path folder) {
    // The outcome is held in locals until the liveness check has passed. The failure is also
    // handled after the catch block because a coroutine cannot await inside a handler.
    std::optional<KORVELBackupRestoreInventory> inventory;
    std::exception_ptr failure;
    try {
        auto preview = workspace.previewModelRestore(folder);
        inventory = co_await std::move(preview);
    } catch (...) {
        failure = std::current_exception();
    }
    // The page reference may dangle after the suspension, so this check has to come before the
    // first use of page.
    if (alive.expired()) co_return;
    // No inventory means the preview threw, so failure is set here. The busy flag is cleared on
    // this path too, or the page would go on showing an inspection in progress.
    if (!inventory) {
        page.restoreInspectionError.set(errorDescription(failure));
        page.inspectingRestoreBackup.set(false);
        co_return;
    }
    InspectedRestoreBackup inspected;
    inspected.directory = folder;
    for (const std::filesystem::path& archive : inventory->settingsArchives) {
        // An archive without a recorded fingerprint is still loaded, with an empty expectation
        // passed to the loader.
        std::optional<KORVELBackupSetManifest::Archive> expected;
        if (const auto found = inventory->settingsFingerprints.find(archive); found != inventory->settingsFingerprints.end()) {
            expected = found->second;
        }
        // Failures are caught per archive, so one unreadable file becomes an issue line while the
        // rest still load. With three archives and one failure, settings holds two entries and
        // settingsIssues holds one.
        std::exception_ptr loadFailure;
        try {
            auto loading = workspace.loadSystemSettingsBackup(archive, expected, {});
            inspected.settings[archive] = co_await std::move(loading);
        } catch (...) {
            loadFailure = std::current_exception();
        }
        // Checked again after each load, because the page can disappear during any of these
        // suspensions.
        if (alive.expired()) co_return;
        if (loadFailure) inspected.settingsIssues.push_back(archive.filename().string() + ": " + errorDescription(loadFailure));
    }
    // The selections are set before the inspected backup is published below. Readers return early
    // while no backup is present, so they do not combine the new inventory with the previous
    // folder's selection.
    page.selectedRestoreArchives.set(defaultRestoreSelection(inventory->models));
    std::optional<std::filesystem::path> newest;
    for (const auto& [archive, snapshot] : inspected.settings) {
        // Newest means the greatest file name in plain text order, not the file's timestamp, so it
        // depends on names that sort by time. Only archives that loaded are considered, and the
        // strict comparison keeps the first of two equal names.
        if (!newest || archive.filename().string() > newest->filename().string()) newest = archive;
    }
    page.selectedSettingsArchive.set(newest);
    // Settings are included by default exactly when at least one settings archive loaded.
    page.includesRestoredSettings.set(newest.has_value());
    page.keepCurrentRestoreDefault.set(false);
    page.keepCurrentRestoreFallback.set(false);
    // The inventory is moved last because the loop and the default selection above still read it.
    inspected.inventory = std::move(*inventory);
    page.inspectedRestoreBackup.set(std::move(inspected));
    page.inspectingRestoreBackup.set(false);
}

}  // namespace

// Cancelling the dialog returns before anything is cleared, so an earlier inspection stays on the
// page.
void MaintenancePageModel::inspectBackupSet() {
    const std::optional<std::filesystem::path> folder = chooseDirectory(backupFolderTitle, false);
    if (!folder) return;
    inspectBackupFolder(*folder);
}

// Clears the previous result and error before starting, so stale data is not shown beside the busy
// state. The task clears the busy flag itself on success and on failure. The returned handle lets
// a caller follow the same operation that runningOperation holds.
WorkspaceTask MaintenancePageModel::inspectBackupFolder(std::filesystem::path folder) {
    inspectedRestoreBackup.set(std::nullopt);
    restoreInspectionError.set(std::nullopt);
    inspectingRestoreBackup.set(true);
    runningOperation = WorkspaceTask::start(workspace_.mainExecutor(), inspectionTask(*this, alive_, workspace_, std::move(folder)));
    return *runningOperation;
}

// Walks the inventory rather than the selected set, so the result follows inventory order and a
// selected path that the inventory lacks is ignored. Returns an empty list before an inspection
// has finished.
std::vector<KORVELModelRestoreChoice> MaintenancePageModel::selectedRestoreChoices() const {
    std::vector<KORVELModelRestoreChoice> chosen;
    const std::optional<InspectedRestoreBackup>& inspected = inspectedRestoreBackup();
    if (!inspected) return chosen;
    const std::set<std::filesystem::path>& selected = selectedRestoreArchives();
    for (const KORVELModelRestoreChoice& choice : inspected->inventory.models) {
        if (selected.contains(choice.archive)) chosen.push_back(choice);
    }
    return chosen;
}

// Has three outcomes. An empty result means there is nothing to prepare: no inspection, settings
// switched off, no archive chosen, or a chosen archive that did not load. Otherwise the result
// carries either a plan or the text of the error that prevented one. The plan depends on the
// selected models, so it must be computed again when that selection changes.
std::optional<MaintenancePageModel::SettingsPreparation> MaintenancePageModel::restoreSettingsPreparation(
    const std::vector<CuratedModel>& selectedModels) const {
    const std::optional<InspectedRestoreBackup>& inspected = inspectedRestoreBackup();
    const std::optional<std::filesystem::path>& archive = selectedSettingsArchive();
    if (!inspected || !includesRestoredSettings() || !archive) return std::nullopt;
    const auto loaded = inspected->settings.find(*archive);
    if (loaded == inspected->settings.end()) return std::nullopt;
    SettingsPreparation preparation;
    // The exception becomes text here because the card calls this while it is being built and
    // shows the message instead of failing.
    try {
        preparation.plan = prepareSystemSettingsRestore(loaded->second, selectedModels);
    } catch (...) {
        preparation.error = errorDescription(std::current_exception());
    }
    return preparation;
}

// With settings included, a valid plan alone decides, so settings can be restored with no model
// selected. Selected models do not make up for a missing plan. Without settings, at least one
// model is needed.
bool MaintenancePageModel::canRestoreSelected() const {
    const std::vector<KORVELModelRestoreChoice> chosen = selectedRestoreChoices();
    if (includesRestoredSettings()) {
        const std::optional<SettingsPreparation> preparation = restoreSettingsPreparation(modelsOf(chosen));
        return preparation && preparation->plan;
    }
    return !chosen.empty();
}

// Builds a fresh snapshot of the card from the page's fields and changes none of them. Before an
// inspection has succeeded, only the busy flag and the error are filled in and the rest keeps its
// defaults.
BackupSetCardState MaintenancePageModel::backupSetCard() const {
    BackupSetCardState card;
    card.inspecting = inspectingRestoreBackup();
    card.inspectionError = restoreInspectionError();
    (void)sourcesRevision();
    const std::optional<InspectedRestoreBackup>& inspected = inspectedRestoreBackup();
    if (!inspected) return card;
    card.chooseButtonTitle = BackupSetCardState::chooseAnotherTitle;
    card.directory = inspected->directory;
    const KORVELBackupRestoreInventory& inventory = inspected->inventory;
    const std::set<std::filesystem::path>& selected = selectedRestoreArchives();
    const std::vector<KORVELModelRestoreChoice> chosen = selectedRestoreChoices();

    // Models already installed count as selected but add nothing to the space estimate. With
    // chosen sizes of 4, 6 and 5 GB where the last is installed, the footer counts three models
    // while only 4 and 6 go into the total.
    std::vector<std::uint64_t> installable;
    for (const KORVELModelRestoreChoice& choice : chosen) {
        if (!choice.alreadyInstalled) installable.push_back(choice.expandedBytes);
    }
    const std::uint64_t required = totalMaintenanceBytes(installable);
    for (const KORVELModelRestoreChoice& choice : inventory.models) card.rows.push_back({choice, selected.contains(choice.archive)});
    card.canDeselectAll = !selected.empty();
    card.footer = std::to_string(chosen.size()) + " models selected \u00b7 Estimated installation data " + maintenanceModelSizeText(required);
    // An unknown capacity leaves both the text and the shortage flag untouched. Free space exactly
    // equal to the requirement is not reported as short.
    if (inventory.availableBytes) {
        card.capacity = maintenanceModelSizeText(*inventory.availableBytes) + " available on the model installation volume at inspection";
        card.capacityShort = *inventory.availableBytes < required;
    }

    // Depends on archives that loaded, not on those that were found. If all of them failed, the
    // settings section stays hidden and the reasons appear among the issues.
    card.showsSettings = !inspected->settings.empty();
    card.includesSettings = includesRestoredSettings();
    if (card.showsSettings && card.includesSettings) {
        // A single archive is already selected by the inspection, so options are offered only from
        // two upwards.
        if (inspected->settings.size() >= 2) {
            std::vector<std::filesystem::path> archives;
            for (const auto& [archive, snapshot] : inspected->settings) archives.push_back(archive);
            card.archiveOptions = settingsArchiveOptions(std::move(archives));
        }
        card.selectedArchive = selectedSettingsArchive();
        // An empty preparation leaves both the saved lines and the plan error unset. The pickers
        // are requested by the plan when it finds the saved default or fallback missing.
        if (const std::optional<SettingsPreparation> preparation = restoreSettingsPreparation(modelsOf(chosen))) {
            if (preparation->plan) {
                card.savedLines = savedSettingsLines(preparation->plan->snapshot, workspace_.localModels());
                card.showsDefaultPicker = preparation->plan->missingDefault;
                card.showsFallbackPicker = preparation->plan->missingFallback;
            } else {
                card.planError = preparation->error;
            }
        }
        card.keepsCurrentDefault = keepCurrentRestoreDefault();
        card.keepsCurrentFallback = keepCurrentRestoreFallback();
    }
    card.issues = inventory.issues;
    // Problems from the folder scan come first, followed by those met while loading settings
    // archives.
    card.issues.insert(card.issues.end(), inspected->settingsIssues.begin(), inspected->settingsIssues.end());
    card.showsRestoreButton = !inventory.models.empty() || !inspected->settings.empty();
    // The button can be visible but disabled, for example when models were found but none is
    // selected and settings are off.
    card.canRestore = card.showsRestoreButton && canRestoreSelected();
    card.showsNothingFound = !card.showsRestoreButton;
    return card;
}

// The full model list goes along with the toggled archive, so the helper can weigh the change
// against the other choices in the folder.
void MaintenancePageModel::setRestoreArchiveSelected(const std::filesystem::path& archive, bool on) {
    const std::optional<InspectedRestoreBackup>& inspected = inspectedRestoreBackup();
    if (!inspected) return;
    selectedRestoreArchives.set(toggledRestoreSelection(selectedRestoreArchives(), inspected->inventory.models, archive, on));
}

// Applies the same default selection that follows an inspection, so what counts as all is decided
// by defaultRestoreSelection.
void MaintenancePageModel::selectAllRestoreArchives() {
    const std::optional<InspectedRestoreBackup>& inspected = inspectedRestoreBackup();
    if (!inspected) return;
    selectedRestoreArchives.set(defaultRestoreSelection(inspected->inventory.models));
}

// Copies the current choice into one value, so what is confirmed does not shift if the page's
// fields change afterwards. Returns without asking for confirmation under the same conditions that
// make canRestoreSelected false.
void MaintenancePageModel::prepareBackupSetRestore() {
    const std::optional<InspectedRestoreBackup>& inspected = inspectedRestoreBackup();
    if (!inspected) return;
    const std::vector<KORVELModelRestoreChoice> chosen = selectedRestoreChoices();
    BackupSetRestoreSelection selection;
    selection.directory = inspected->directory;
    selection.models = chosen;
    if (includesRestoredSettings()) {
        const std::optional<SettingsPreparation> preparation = restoreSettingsPreparation(modelsOf(chosen));
        if (!preparation || !preparation->plan) return;
        selection.settingsPlan = preparation->plan;
        selection.settingsArchive = selectedSettingsArchive();
        // Dereferencing the archive below is valid because a preparation exists only when an
        // archive is selected. The fingerprint is kept so that execution can ask for the same file
        // contents.
        const auto& fingerprints = inspected->inventory.settingsFingerprints;
        if (const auto found = fingerprints.find(*selection.settingsArchive); found != fingerprints.end()) {
            selection.settingsFingerprint = found->second;
        }
    } else if (chosen.empty()) {
        return;
    }
    selection.keepCurrentDefault = keepCurrentRestoreDefault();
    selection.keepCurrentFallback = keepCurrentRestoreFallback();
    // The pending selection is stored before the confirmation is raised, so whoever reacts to the
    // confirmation finds it in place.
    pendingBackupSetRestore.set(std::move(selection));
    confirmationKind.set(MaintenanceConfirmationKind::restoreBackupSet);
}

void MaintenancePageModel::executeBackupSetRestore() {
    confirmationKind.set(std::nullopt);
    // Taken as a copy, since the pending field is cleared below while the task still needs the
    // values.
    const std::optional<BackupSetRestoreSelection> selection = pendingBackupSetRestore();
    if (!selection) return;
    // The pending selection is dropped only after the coordinator accepts. If another operation
    // holds it, begin returns false and the selection is kept.
    if (!coordinator_.begin(KORVELMaintenanceOperation::modelRestore, "Preparing selected backup items", now())) return;
    pendingBackupSetRestore.set(std::nullopt);
    runningOperation = WorkspaceTask::start(workspace_.mainExecutor(), backupSetRestoreTask(*selection));
}

Task<void> MaintenancePageModel::backupSetRestoreTask(BackupSetRestoreSelection selection) {
    // Taken before the first suspension, because members cannot be reached once the page is gone.
    // The coordinator is used through this local reference up to the end.
    std::weak_ptr<bool> alive = alive_;
    KORVELMaintenanceCoordinator& coordinator = coordinator_;
    std::vector<std::string> parts;
    std::optional<std::string> modelsPart;
    std::exception_ptr failure;
    try {
        // The settings archive and the roles must still be what the user reviewed.
        if (selection.settingsPlan && selection.settingsArchive) {
            auto loading = workspace_.loadSystemSettingsBackup(*selection.settingsArchive, selection.settingsFingerprint, {});
            const KORVELSystemSettingsSnapshot snapshot = co_await std::move(loading);
            // The next steps go through members of the page, so a vanished page ends the restore
            // here, before any model has been touched.
            if (alive.expired()) throw CancellationError();
            // The plan is rebuilt from the freshly loaded archive and compared with the reviewed
            // one. A mismatch stops the whole restore, including the models, because this runs
            // ahead of them.
            if (!(prepareSystemSettingsRestore(snapshot, modelsOf(selection.models)) == *selection.settingsPlan)) {
                throw KORVELBackupError::invalidManifest("The backup or model roles changed after review. Inspect the folder again.");
            }
        }
        if (!selection.models.empty()) {
            auto restoring = workspace_.restoreModelBackups(selection.models, progressForwarder());
            const KORVELBatchModelRestoreResult result = co_await std::move(restoring);
            modelsPart = std::to_string(result.restoredCount) + " models restored \u00b7 " + std::to_string(result.verifiedExistingCount) +
                         " existing models verified";
            parts.push_back(*modelsPart);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Settings are applied only after the model step succeeded, so a failed model restore leaves
    // them as they were.
    if (!failure && selection.settingsPlan) {
        if (alive.expired()) {
            failure = std::make_exception_ptr(CancellationError());
        } else {
            try {
                KORVELMaintenanceProgress applying;
                applying.operation = KORVELMaintenanceOperation::settingsRestore;
                applying.phase = "Applying System Settings";
                coordinator.update(applying, now());
                const std::int64_t memoryGiB = selection.settingsPlan->memoryGiB;
                auto apply = applySystemSettingsRestore(*selection.settingsPlan, true, selection.keepCurrentDefault, selection.keepCurrentFallback);
                const std::vector<std::string> adjustments = co_await std::move(apply);
                parts.push_back("System Settings restored \u00b7 Local memory limit " + std::to_string(memoryGiB) + " GiB");
                for (const std::string& adjustment : adjustments) parts.push_back(adjustment);
            } catch (...) {
                failure = std::current_exception();
                // The models are already in place by now, so the error names them, as in "2 models
                // restored · 1 existing models verified. System Settings restore failed." followed
                // by the cause. A cancellation is passed on unwrapped so that it keeps its type.
                if (modelsPart && !isCancellation(failure)) {
                    failure = std::make_exception_ptr(
                        KORVELBackupError::commandFailed(*modelsPart + ". System Settings restore failed. " + errorDescription(failure)));
                }
            }
        }
    }
    if (failure) {
        coordinator.fail(failure);
        co_return;
    }
    // The operation may have ended while this task was suspended, and then its notice and outcome
    // are left alone.
    if (coordinator.isRunning()) {
        coordinator.notice.set(joinedRestoreNotice(parts));
        coordinator.revealURL.set(std::nullopt);
        coordinator.finish(KORVELMaintenanceCoordinator::Outcome::completed);
    }
    // A successful restore closes the inspected folder, so another restore starts with a new
    // inspection. After a failure the inspection stays available.
    if (!alive.expired()) inspectedRestoreBackup.set(std::nullopt);
}

}  // namespace korvel

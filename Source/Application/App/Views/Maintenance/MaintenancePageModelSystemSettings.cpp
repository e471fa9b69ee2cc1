/*
 * Translates between the live settings and a System Settings snapshot, in both directions.
 * systemSettingsSnapshot reads the current values without writing; prepareSystemSettingsRestore
 * weighs a snapshot against this computer and yields a plan with warnings;
 * applySystemSettingsRestore carries a plan out. Between plan and apply the state may have moved,
 * so apply makes the plan anew, refuses if the outcome differs, and checks the identifiers it
 * depends on before the first write. The writes then happen mainly inside a callback handed to
 * applyAndPersistLocalMemoryBudget, and apply returns the adjustments to report.
 */
#include "Views/Maintenance/MaintenancePageModel.h"

#include "Application/Settings/SettingsViewState.h"

#include <algorithm>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/KORVELLaunchPreferences.h"
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Companion/CompanionPreferences.h"
#include "Companion/KORVELPersonalisationPreferences.h"
#include "Foundation/KORVELBackupError.h"
#include "Foundation/KORVELMaintenanceError.h"
#include "KORVELCore/Memory/LocalMemoryBudgetPolicy.h"
#include "KORVELCore/Sessions/KORVELUserFriendlyName.h"
#include "LocalModels/LocalModelLibrary.h"
#include "Providers/PrivateModePreferences.h"
#include "Reader/ReaderService.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"

namespace korvel {

namespace {

// The snapshot reads and the restore writes under these same names. Changing one of the strings
// would leave values already stored under the old name unread.
constexpr const char* separatesModelReasoningKey = "advanced.separateModelReasoning";
constexpr const char* nemotronThinkingKey = "advanced.nemotronThinkingEnabled";
constexpr const char* reasoningPanelExpandedKey = "advanced.reasoningPanelExpanded";
constexpr const char* includeReasoningInExportsKey = "advanced.includeReasoningInExports";
constexpr const char* retainRawModelStreamKey = "advanced.retainRawModelStreamForDiagnostics";

// Skins by their stored identifiers, older backups' names included.
std::optional<KORVELInterfaceSkin> savedSkin(const std::string& id) {
    // Two older names are mapped by hand, so "hi-tech-space" gives techDark; other identifiers go
    // to interfaceSkinFromRaw. A result without a skin makes applySystemSettingsRestore refuse the
    // backup.
    if (id == "business-office") return KORVELInterfaceSkin::standard;
    if (id == "hi-tech-space") return KORVELInterfaceSkin::techDark;
    return interfaceSkinFromRaw(id);
}

KORVELBackupError refusal(const char* reason) { return KORVELBackupError::invalidManifest(reason); }

bool pinned(const CuratedModel& model) { return model.revision.has_value() && !model.revision->empty(); }

}  // namespace

KORVELSystemSettingsSnapshot MaintenancePageModel::systemSettingsSnapshot() const {
    const SettingsSources& in = settings_;
    UserDefaults& defaults = *in.defaults;
    const LocalModelLibrary& library = workspace_.localModels();
    KORVELSystemSettingsSnapshot snapshot;
    const KORVELInterfaceSkin skin = in.appearance->interfaceSkin();
    // Two words have to cover the skins: techDark is saved as Dark and whatever else as Light. The
    // restore below takes the skin from interfaceSkinID, not from this word.
    snapshot.appearance = skin == KORVELInterfaceSkin::techDark ? "Dark" : "Light";
    snapshot.interfaceSkinID = std::string(rawValueOf(skin));
    snapshot.fontSizeID = std::string(rawValueOf(in.appearance->fontSize()));
    // A limit never stored reads as the one this computer would use; nothing is written.
    snapshot.localMemoryGiB = defaults.integer(LocalMemoryBudgetPolicy::storageKey)
                                  .value_or(LocalMemoryBudgetPolicy::resolvedGiB(std::nullopt, workspace_.machineMemoryBytes()));
    snapshot.manualMaximumOutputTokens = defaults.integer(manualMaximumOutputTokensKey).value_or(0);
    snapshot.separatesModelReasoning = defaults.boolean(separatesModelReasoningKey).value_or(false);
    snapshot.nemotronThinkingEnabled = defaults.boolean(nemotronThinkingKey).value_or(false);
    snapshot.reasoningPanelExpanded = defaults.boolean(reasoningPanelExpandedKey).value_or(false);
    snapshot.includeReasoningInExports = defaults.boolean(includeReasoningInExportsKey).value_or(false);
    snapshot.retainRawModelStreamForDiagnostics = defaults.boolean(retainRawModelStreamKey).value_or(false);
    snapshot.readerVoiceIdentifier = in.reader->selectedVoiceIdentifier();
    snapshot.readerRate = in.reader->rate();
    snapshot.readerPitch = in.reader->pitch();
    snapshot.readerVolume = in.reader->volume();
    snapshot.readerVoiceProfiles = in.reader->storedVoiceProfiles();
    snapshot.automaticallyResumesInterruptedDownloads = library.automaticallyResumesInterruptedDownloads();
    snapshot.automaticModelCaching = library.automaticModelCaching();
    snapshot.preferredModelID = library.preferredSessionModelID();
    snapshot.fallbackModelID = library.protectedFallbackModelID();
    snapshot.disabledModelIDs.assign(library.disabledModelIDs().begin(), library.disabledModelIDs().end());
    // Sorted, so the same set of disabled models gives the same list in each snapshot.
    std::sort(snapshot.disabledModelIDs.begin(), snapshot.disabledModelIDs.end());
    snapshot.launchDestinationID = std::string(rawValue(in.launch->destination()));
    snapshot.privateModeEnabled = workspace_.privateModePreferences().isEnabled();
    const KORVELPersonalisationPreferences personalisation(in.defaults);
    // A missing name is saved as an empty string and not left unset. The restore skips an unset
    // name but writes an empty one, so a snapshot taken without a name still replaces a name set
    // later.
    snapshot.userFriendlyName = KORVELUserFriendlyName::normalized(personalisation.storedName()).value_or("");
    snapshot.companionConfiguration = workspace_.companionDesktopState().preferences().backupSnapshot(*in.shortcuts);
    return snapshot;
}

// Collects the live state that a plan is judged against. The acknowledgement callback and the
// connections pointer refer to the workspace's own objects, so a context must not outlive the
// workspace.
SystemSettingsRestoreContext MaintenancePageModel::systemSettingsRestoreContext(std::vector<CuratedModel> plannedModels) const {
    LocalModelLibrary& library = workspace_.localModels();
    SystemSettingsRestoreContext context;
    context.physicalMemoryBytes = workspace_.machineMemoryBytes();
    context.installedModels = library.installedModels();
    context.plannedModels = std::move(plannedModels);
    context.catalogue = library.catalogue();
    context.hasAcceptedAcknowledgement = [&library](const CuratedModel& model) { return library.hasAcceptedAcknowledgement(model); };
    context.voices = settings_.reader->voices();
    context.currentVoiceProfiles = settings_.reader->storedVoiceProfiles();
    context.connections = &workspace_.providers();
    context.privateModeEnabled = workspace_.privateModePreferences().isEnabled();
    context.isCallOpen = workspace_.companionDesktopState().isCallOpen();
    return context;
}

SystemSettingsRestorePlan MaintenancePageModel::prepareSystemSettingsRestore(const KORVELSystemSettingsSnapshot& snapshot,
                                                                             std::vector<CuratedModel> plannedModels) const {
    return korvel::prepareSystemSettingsRestore(snapshot, systemSettingsRestoreContext(std::move(plannedModels)));
}

// Works in three stages: checks that throw before a write, the memory limit together with the
// settings in writeSettings, then private mode, downloads and caching. keepCurrentDefault and
// keepCurrentFallback matter only when the saved model is missing. The returned list is empty if
// the backup went in without adjustments.
Task<std::vector<std::string>> MaintenancePageModel::applySystemSettingsRestore(SystemSettingsRestorePlan plan, bool confirmAdjustments,
                                                                                bool keepCurrentDefault, bool keepCurrentFallback) {
    // The apply runs to its end whatever becomes of the page: past its first suspension it
    // reaches the page, and the Settings window's state, only while the page still exists.
    const SettingsSources in = settings_;
    WorkspaceModel& workspace = workspace_;
    const std::weak_ptr<bool> alive = alive_;
    MaintenancePageModel* const page = this;
    LocalModelLibrary& library = workspace.localModels();
    CompanionDesktopState& desktop = workspace.companionDesktopState();
    CompanionPreferences& companion = desktop.preferences();

    // Checks only: nothing is written before the memory limit.
    const SystemSettingsRestorePlan fresh = prepareSystemSettingsRestore(plan.snapshot);
    // The alert may have stood open while, say, a model was removed. A different outcome is
    // refused, so that what gets applied is what the caller was shown.
    if (!fresh.sameOutcome(plan)) throw refusal("Settings restore options changed. Review the selection again before applying settings.");
    if (!fresh.warnings.empty() && !confirmAdjustments) throw refusal("Confirm the changes before applying System Settings.");
    // saved refers into fresh, which lives in the coroutine frame, so it stays valid across the
    // co_await below.
    const KORVELSystemSettingsSnapshot& saved = fresh.snapshot;
    // Starts as the current destination and is replaced if the backup names one; an unknown name
    // refuses the restore. The outfit below follows the same pattern.
    KORVELLaunchDestination destination = in.launch->destination();
    if (saved.launchDestinationID) {
        const std::optional<KORVELLaunchDestination> found = enumFromRaw<KORVELLaunchDestination>(*saved.launchDestinationID);
        if (!found) throw refusal("The startup view is unsupported.");
        destination = *found;
    }
    CompanionTarinOutfit outfit = companion.tarinOutfit(KORVELCompanionCharacter::tarin);
    if (saved.companionTarinOutfitID) {
        const std::optional<CompanionTarinOutfit> found = enumFromRaw<CompanionTarinOutfit>(*saved.companionTarinOutfitID);
        if (!found) throw refusal("The TARIN outfit is unsupported.");
        outfit = *found;
    }
    const std::optional<KORVELInterfaceSkin> skin = savedSkin(saved.interfaceSkinID);
    const std::optional<KORVELFontSize> fontSize = fontSizeFromRaw(saved.fontSizeID);
    if (!skin || !fontSize) throw refusal("The saved appearance configuration is unsupported.");

    // The current default counts only if it is still installed, enabled and pinned to a revision;
    // otherwise there is nothing to keep.
    std::optional<std::string> currentDefault;
    for (const CuratedModel& model : library.enabledInstalledModels()) {
        if (model.id == library.preferredSessionModelID() && pinned(model)) {
            currentDefault = model.id;
            break;
        }
    }
    std::optional<std::string> currentFallback;
    for (const CuratedModel& model : library.selectableFallbackModels()) {
        if (model.id == library.protectedFallbackModelID()) {
            currentFallback = model.id;
            break;
        }
    }
    // If the saved default is available it is used. If it is missing, keepCurrentDefault chooses
    // between currentDefault, which may itself be empty, and no default at all. The fallback below
    // is decided in the same way.
    const std::optional<std::string> defaultModel = !fresh.missingDefault ? saved.preferredModelID
                                                    : keepCurrentDefault  ? currentDefault
                                                                          : std::nullopt;
    const std::optional<std::string> fallbackModel = !fresh.missingFallback ? saved.fallbackModelID
                                                     : keepCurrentFallback  ? currentFallback
                                                                            : std::nullopt;
    // Still ahead of the first write, so a model operation in progress refuses the restore with
    // the settings untouched.
    if (!workspace.canPerformBackupMaintenance()) throw KORVELMaintenanceError(KORVELMaintenanceError::Case::modelOperationInProgress);

    std::vector<std::string> companionWarnings;
    // Captures by reference, which holds because the coroutine frame, with these locals, stays
    // alive until the awaited call below has ended.
    const auto writeSettings = [&] {
        // Asked here as a voice chat may have been opened since the plan was made. It stands
        // first, so a refusal comes before this callback has written a setting.
        if (saved.companionConfiguration && desktop.isCallOpen()) throw refusal(endVoiceChatBeforeRestoreText);
        library.restoreModelPreferences(defaultModel, fallbackModel, std::set<std::string>(saved.disabledModelIDs.begin(), saved.disabledModelIDs.end()));
        if (saved.readerVoiceProfiles) in.reader->replaceVoiceProfiles(*saved.readerVoiceProfiles);
        in.appearance->setInterfaceSkin(*skin);
        in.appearance->setFontSize(*fontSize);
        if (saved.launchDestinationID) in.launch->setDestination(destination);
        UserDefaults& defaults = *in.defaults;
        defaults.setInteger(LocalMemoryBudgetPolicy::storageKey, fresh.memoryGiB);
        if (!alive.expired()) {
            page->memoryLimitDraft.set(std::to_string(fresh.memoryGiB));
            if (page->settingsViewState_ != nullptr) page->settingsViewState_->localMemoryBudgetDraft.set(std::to_string(fresh.memoryGiB));
        }
        defaults.setInteger(manualMaximumOutputTokensKey, saved.manualMaximumOutputTokens);
        defaults.setBoolean(separatesModelReasoningKey, saved.separatesModelReasoning);
        // A backup without this value turns the option off and does not keep the current one.
        defaults.setBoolean(nemotronThinkingKey, saved.nemotronThinkingEnabled.value_or(false));
        defaults.setBoolean(reasoningPanelExpandedKey, saved.reasoningPanelExpanded);
        defaults.setBoolean(includeReasoningInExportsKey, saved.includeReasoningInExports);
        defaults.setBoolean(retainRawModelStreamKey, saved.retainRawModelStreamForDiagnostics);
        if (saved.userFriendlyName) KORVELPersonalisationPreferences(in.defaults).setStoredName(KORVELUserFriendlyName::draft(*saved.userFriendlyName));
        // A full companion configuration takes precedence; the single fields serve backups that
        // lack one. There an unknown dress colour is passed over, while an unknown outfit was
        // refused above.
        if (saved.companionConfiguration) {
            companionWarnings = companion.restoreBackupSnapshot(*saved.companionConfiguration, *in.shortcuts);
        } else {
            if (saved.showsSidebarCompanion) companion.setShowsSidebarCompanion(*saved.showsSidebarCompanion);
            if (saved.companionDressColourID) {
                if (const auto colour = enumFromRaw<CompanionDressColour>(*saved.companionDressColourID)) {
                    companion.setDressColour(*colour, KORVELCompanionCharacter::oska);
                }
            }
            if (saved.companionTarinOutfitID) companion.setTarinOutfit(outfit, KORVELCompanionCharacter::tarin);
        }
        in.reader->setSelectedVoiceIdentifier(saved.readerVoiceIdentifier);
        in.reader->setRate(saved.readerRate);
        in.reader->setPitch(saved.readerPitch);
        in.reader->setVolume(saved.readerVolume);
        if (in.setupAssistant != nullptr) in.setupAssistant->preserveRestoredModelRoles();
    };
    co_await workspace.applyAndPersistLocalMemoryBudget(fresh.memoryGiB, *in.defaults, false, writeSettings);
    // Left as it is if the backup says nothing about private mode. Reached after the memory limit
    // and the callback have succeeded, since an exception there leaves the coroutine.
    if (saved.privateModeEnabled) workspace.setPrivateModeEnabled(*saved.privateModeEnabled);
    library.setAutomaticallyResumesInterruptedDownloads(saved.automaticallyResumesInterruptedDownloads);
    workspace.setAutomaticModelCaching(saved.automaticModelCaching);

    // Two plan warnings and one from the companion give three entries; systemSettingsRestoreTask
    // words its notice by whether the list is empty.
    std::vector<std::string> result = fresh.warnings;
    result.insert(result.end(), companionWarnings.begin(), companionWarnings.end());
    co_return result;
}

}  // namespace korvel

#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Application/KORVELAlert.h"
#include "Application/Maintenance/BackupSetRestoreSelection.h"
#include "Application/Maintenance/KORVELClientArchivePrompt.h"
#include "Application/Maintenance/MaintenanceResetTexts.h"
#include "Application/Maintenance/SystemSettingsRestorePlan.h"
#include "Backup/KORVELBackupSelection.h"
#include "Backup/KORVELClientArchivePassword.h"
#include "Backup/KORVELClientConnectionsArchive.h"
#include "Backup/KORVELMaintenanceProgress.h"
#include "Foundation/ChangeNotifier.h"
#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "Foundation/WorkspaceTask.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELPlatform/Async/Task.h"
#include "Providers/KORVELClientRestoreResult.h"
#include "Views/Maintenance/BackupSetCardState.h"

namespace korvel {

class CompanionShortcutManager;
class FileChooser;
class FolderChooser;
class KORVELAlertPresenting;
class KORVELAnnouncementCoordinator;
class KORVELAppearanceCoordinator;
class KORVELLaunchPreferences;
class KORVELMaintenanceCoordinator;
class KORVELSetupAssistantCoordinator;
class ReaderService;
class SettingsViewState;
class UserDefaults;
class WorkspaceModel;

// The Maintenance page's tabs; raw values "backup", "restore", "reset".
enum class MaintenanceTab { backup, restore, reset };
inline constexpr MaintenanceTab allMaintenanceTabs[] = {MaintenanceTab::backup, MaintenanceTab::restore, MaintenanceTab::reset};
std::string_view rawValueOf(MaintenanceTab tab);
std::string_view titleOf(MaintenanceTab tab);

// Which destructive confirmation the page shows.
enum class MaintenanceConfirmationKind { clearData, factoryReset, restoreBackupSet };

// One button of the confirmation dialog.
struct MaintenanceConfirmationButton {
    enum class Role { none, destructive, cancel };
    std::string title;
    Role role = Role::none;
    friend bool operator==(const MaintenanceConfirmationButton&, const MaintenanceConfirmationButton&) = default;
};

// The Maintenance page's state and decisions, without a window: the tab, the selections and
// toggles of the cards, the pending confirmation, the enable, warning, disabled and status-area
// rules, and the confirmation dialog. It reads the workspace model, its Local model library and
// Client connection store, and the maintenance coordinator; the card actions are the page's
// callbacks. Bound to the main executor; everything it is given must outlive it.
class MaintenancePageModel final {
public:
    static constexpr const char* warningText = "Stop all active Local responses before starting a maintenance operation.";
    static constexpr const char* noConnectionsText = "No saved Client connections.";
    static constexpr const char* clientBackupFolderTitle = "Choose Folder for Client Connections Backup";
    static constexpr const char* defaultFactoryResetActionTitle = "Reset Settings and Managed Models";
    static constexpr const char* factoryResetNotice = "Factory settings restored. Session data, Client connections and API keys were kept.";
    static constexpr const char* clearedWithBackupNotice = "Backup was verified and selected local data was cleared.";
    static constexpr const char* clearedNotice = "Selected local data was cleared.";
    // The Advanced page's output limit; 0 means automatic.
    static constexpr const char* manualMaximumOutputTokensKey = "advanced.manualMaximumOutputTokens";

    static constexpr const char* preResetFolderTitle = "Choose Folder for Pre-Reset Backups";
    static constexpr const char* preClearFolderTitle = "Choose Folder for Pre-Clear Data Backup";
    static constexpr const char* dataBackupFolderTitle = "Choose Folder for Data Backup";
    static constexpr const char* backupSetFolderTitle = "Choose Folder for Backup Set";
    static constexpr const char* chooseButtonTitle = "Choose";
    static constexpr const char* dataRestoreFileTitle = "Choose KORVEL Data Backup";
    static constexpr const char* settingsRestoreFileTitle = "Choose KORVEL System Settings Backup";
    static constexpr const char* modelRestoreFileTitle = "Choose KORVEL Model Backup";

    // What the cards start that the model does not do itself.
    struct Actions {
        std::function<void()> prepareFactoryReset;
        std::function<void()> prepareClearLocalData;
        std::function<void()> executeFactoryReset;
        std::function<void()> executeClearLocalData;
        std::function<void()> executeBackupSetRestore;
    };

    // Where the System Settings live; each must outlive the model. Without them the settings
    // members must not be called.
    struct SettingsSources {
        KORVELAppearanceCoordinator* appearance = nullptr;
        ReaderService* reader = nullptr;
        // The standard user defaults: the Settings, advanced and personalisation preferences.
        std::shared_ptr<UserDefaults> defaults;
        KORVELLaunchPreferences* launch = nullptr;
        CompanionShortcutManager* shortcuts = nullptr;
        KORVELSetupAssistantCoordinator* setupAssistant = nullptr;
        // What a factory reset also resets: the shell's first-run consent and start-up state, and
        // the announcements (none: there are none to reset).
        std::function<void()> resetFirstRunConsent;
        std::function<KORVELAnnouncementCoordinator*()> announcements;
    };

    MaintenancePageModel(WorkspaceModel& workspace, KORVELMaintenanceCoordinator& coordinator, FolderChooser& folderChooser,
                         KORVELAlertPresenting& alerts, std::function<Date()> now, Actions actions);
    ~MaintenancePageModel();
    MaintenancePageModel(const MaintenancePageModel&) = delete;
    MaintenancePageModel& operator=(const MaintenancePageModel&) = delete;

    ObservationRegistrar registrar;
    Observed<MaintenanceTab> selectedTab{registrar, "selectedTab", MaintenanceTab::backup};
    Observed<KORVELBackupSelection> dataBackupSelection{registrar, "dataBackupSelection", {true, true, true}};
    Observed<KORVELBackupSelection> clearDataSelection{registrar, "clearDataSelection", {true, true, true}};
    Observed<bool> exportBeforeClear{registrar, "exportBeforeClear", true};
    Observed<bool> backUpSettingsWithModels{registrar, "backUpSettingsWithModels", true};
    Observed<std::set<std::string>> excludedBackupModelIDs{registrar, "excludedBackupModelIDs"};
    Observed<bool> backUpSystemSettingsBeforeReset{registrar, "backUpSystemSettingsBeforeReset", true};
    Observed<std::set<std::string>> excludedResetModelIDs{registrar, "excludedResetModelIDs"};
    Observed<std::optional<MaintenanceConfirmationKind>> confirmationKind{registrar, "confirmationKind"};
    // The factory reset and the pre-clear archive waiting for confirmation.
    Observed<std::optional<FactoryResetSelection>> pendingFactoryReset{registrar, "pendingFactoryReset"};
    Observed<std::optional<std::filesystem::path>> pendingClearBackupURL{registrar, "pendingClearBackupURL"};
    Observed<bool> inspectingClientArchive{registrar, "inspectingClientArchive", false};
    // Opens the Client-connections archive dialog; set by a folder chosen for a backup or an
    // inspected restore file.
    Observed<std::optional<KORVELClientArchivePrompt>> clientArchivePrompt{registrar, "clientArchivePrompt"};
    Observed<std::optional<std::string>> clientArchiveInspectionIssue{registrar, "clientArchiveInspectionIssue"};
    Observed<bool> inspectingRestoreBackup{registrar, "inspectingRestoreBackup", false};
    // The backup-set restore: the last inspected folder, why the last inspection failed, the
    // choices, and the selection waiting for confirmation.
    Observed<std::optional<InspectedRestoreBackup>> inspectedRestoreBackup{registrar, "inspectedRestoreBackup"};
    Observed<std::optional<std::string>> restoreInspectionError{registrar, "restoreInspectionError"};
    Observed<std::set<std::filesystem::path>> selectedRestoreArchives{registrar, "selectedRestoreArchives"};
    Observed<std::optional<std::filesystem::path>> selectedSettingsArchive{registrar, "selectedSettingsArchive"};
    Observed<bool> includesRestoredSettings{registrar, "includesRestoredSettings", true};
    Observed<bool> keepCurrentRestoreDefault{registrar, "keepCurrentRestoreDefault", false};
    Observed<bool> keepCurrentRestoreFallback{registrar, "keepCurrentRestoreFallback", false};
    Observed<std::optional<BackupSetRestoreSelection>> pendingBackupSetRestore{registrar, "pendingBackupSetRestore"};
    // The Models page's memory-limit field, as a settings restore leaves it.
    Observed<std::string> memoryLimitDraft{registrar, "memoryLimitDraft"};
    // Moves whenever the library's installed models or the store's connections changed.
    Observed<int> sourcesRevision{registrar, "sourcesRevision", 0};

    // ---- Rules ----
    bool showsWarning() const;
    // The cards stop responding (the status area does not).
    bool isPageDisabled() const;
    bool showsStatusArea() const;
    bool canBackUpLocalData() const { return !dataBackupSelection().isEmpty(); }
    bool canClearLocalData() const { return !clearDataSelection().isEmpty(); }
    // The library's installed models, in its order.
    std::vector<CuratedModel> installedModels() const;
    // The installed models not excluded from the backup set, in the library's order.
    std::vector<std::string> selectedBackupModelIDs() const;
    bool canBackUpSelected() const;
    bool hasClientConnections() const;

    // ---- The confirmation dialog ----
    static std::string confirmationTitle(std::optional<MaintenanceConfirmationKind> kind);
    // The first button by kind (none without a kind), then "Cancel".
    std::vector<MaintenanceConfirmationButton> confirmationButtons(std::optional<MaintenanceConfirmationKind> kind) const;
    std::string factoryResetActionTitle() const { return korvel::factoryResetActionTitle(pendingFactoryReset()); }
    // The dialog's message for the current kind; empty without one.
    std::string confirmationMessage() const;
    // Shows the dialog for the pending kind and runs what the answer asks; "Cancel" is the default
    // and Escape button, so neither Return nor a dismissal starts the operation.
    void presentConfirmation();
    // The first button: clears the kind, then runs its execute action once.
    void confirm();
    // "Cancel" or any dismissal: clears the kind and runs nothing.
    void cancelConfirmation();

    // ---- Reset tab ----
    // "Reset to Factory Settings…": splits the installed models by the exclusions; only when
    // something is backed up first it asks for a folder (creation allowed), and a cancelled
    // chooser changes nothing. Then the pending reset and the dialog. A page given its own
    // action runs that instead.
    void prepareFactoryReset();
    // "Clear Selected Local Data…": with the export on, asks for a folder and names the pending
    // archive there under a free timestamped name (a cancelled chooser changes nothing); without
    // it none. Then the dialog. A page given its own action runs that instead.
    void prepareClearLocalData();
    // The clear card's scope, after "Selected scope: ".
    std::string clearDataScopeSummary() const;
    // The confirmed factory reset. The pending reset is used up first, also when the coordinator
    // is busy; the settings archive is named and the settings captured before anything changes.
    // The workspace backs up and removes the models, then every other preference goes back to
    // its factory value in a fixed order. The task is `runningOperation`.
    void executeFactoryReset();
    // The confirmed clear of `clearDataSelection`, after a verified backup to the pending archive
    // when there is one; the pending archive is forgotten however it ends.
    void executeClearLocalData();

    // "Back Up Client Connections…": asks for a folder (creation allowed); the chosen one becomes
    // the backup prompt, which opens the archive dialog.
    void backUpClientConnections();
    // "Restore Client Connections…": asks for one archive file, then inspects it.
    void chooseClientConnectionsArchive();
    static constexpr const char* clientArchiveFileTitle = "Choose Client Connections Backup";
    static constexpr const char* clientArchiveNamePattern = "*.korvelclientbackup";

    // The archive dialog's operations, on the main thread. Each claims the coordinator first (a
    // refusal throws KORVELMaintenanceError modelOperationInProgress and tells the coordinator
    // nothing); every later failure goes to the coordinator's `fail` and is thrown on to the
    // dialog. The password is read from its holder only; the API keys a payload carries are wiped
    // once done with.
    // Writes a new verified archive under a free timestamped name in `folder`; the notice counts
    // the API keys and, with keys included, the connections that had none to give.
    Task<void> backUpClientConnections(std::filesystem::path folder, bool includeCredentials,
                                       std::shared_ptr<const KORVELClientArchivePassword> password);
    // Reads the archive and merges it into the saved store; the notice counts what came back.
    Task<void> restoreClientConnections(std::filesystem::path file, std::shared_ptr<const KORVELClientArchivePassword> password);
    static std::string clientBackupNotice(const KORVELClientConnectionsBackupPayload& payload, bool includedCredentials);
    static std::string clientRestoreNotice(const KORVELClientRestoreResult& result, bool archiveAuthenticated);

    // ---- Choosers ----
    // One folder through Qt's own dialog with this title and "Choose" as its accept button;
    // read-only unless `allowsCreation`. None when the user cancels.
    std::optional<std::filesystem::path> chooseDirectory(const std::string& title, bool allowsCreation);
    // One existing file matching `namePattern` ("*.zip"); `chosen` gets it, or none when the user
    // cancels. A chooser already open drops the request.
    void chooseRestoreFile(const std::string& title, const std::string& namePattern,
                           std::function<void(std::optional<std::filesystem::path>)> chosen);
    FileChooser& fileChooser() { return *fileChooser_; }

    // ---- Backups ----
    // Hands each report to the coordinator's `update` with the current time, on the main thread.
    KORVELMaintenanceReport progressForwarder() const;
    // "Back Up Local Data…": asks for a folder, claims the coordinator and writes one verified
    // archive of the selected data there under a free timestamped name.
    void createDataBackup();
    // "Back Up Selected…": with the selected installed models and System Settings (when
    // included) as they are when pressed, asks for a folder and writes a verified backup set.
    void backUpMaintenanceSelection();
    // The task of the action last started, until replaced. The page has no cancel control; tests
    // and teardown cancel through it.
    std::optional<WorkspaceTask> runningOperation;

    // ---- Restores ----
    // Each asks for one ZIP file, claims the coordinator and restores from it: the Session data,
    // one installed model, or the System Settings after their review when the saved settings
    // cannot be applied as saved. The task is `runningOperation`.
    void restoreDataBackup();
    void restoreSystemSettings();
    void restoreModelBackup();
    // The review's text: the plan's warnings, then what happens to missing roles, one empty line
    // between each.
    static std::string systemSettingsReviewText(const SystemSettingsRestorePlan& plan);

    // ---- Backup-set restore ----
    static constexpr const char* backupFolderTitle = "Choose KORVEL Backup Folder";
    // The plan of the chosen settings archive with these models planned, or why there is none;
    // nothing while settings are not included or not loaded.
    struct SettingsPreparation {
        std::optional<SystemSettingsRestorePlan> plan;
        std::optional<std::string> error;
    };
    // Asks for a folder (no creation) and inspects it.
    void inspectBackupSet();
    // Reads the folder and every settings archive in it, changing nothing, then chooses the
    // defaults; no coordinator. The returned task ends when the page state is set.
    WorkspaceTask inspectBackupFolder(std::filesystem::path folder);
    // The inspected choices whose archives are selected, in inventory order.
    std::vector<KORVELModelRestoreChoice> selectedRestoreChoices() const;
    std::optional<SettingsPreparation> restoreSettingsPreparation(const std::vector<CuratedModel>& selectedModels) const;
    // Whether "Restore Selected…" may be pressed.
    bool canRestoreSelected() const;
    // What the "Backup Set" card shows now.
    BackupSetCardState backupSetCard() const;
    // The model list's edits: a row's box (turning one on unticks the other archives of its
    // model), "Select All" (the default choice again) and "Deselect All".
    void setRestoreArchiveSelected(const std::filesystem::path& archive, bool on);
    void selectAllRestoreArchives();
    void deselectAllRestoreArchives() { selectedRestoreArchives.set({}); }
    // Turns the choices into the pending selection and asks for confirmation.
    void prepareBackupSetRestore();
    // After confirmation: re-checks the settings, restores the models, then applies the settings.
    void executeBackupSetRestore();

    // ---- Client-connections archive steps ----
    // Clears the last issue, marks the inspection, then reads the file in the background: a
    // readable archive opens the restore prompt with its password mode, anything else becomes the
    // inspection issue. The returned task ends when the page state is set.
    WorkspaceTask inspectClientArchive(std::filesystem::path file);
    // Writes the archive on the background pool; its errors pass unchanged.
    Task<void> writeClientArchive(KORVELClientConnectionsBackupPayload payload, std::filesystem::path destination,
                                  std::optional<std::string> password);
    // Reads and decodes the archive on the background pool; its errors pass unchanged.
    Task<KORVELClientConnectionsArchive::ReadResult> readClientArchive(std::filesystem::path file, std::optional<std::string> password);

    // ---- System Settings ----
    void setSettingsSources(SettingsSources sources) { settings_ = std::move(sources); }
    // The Settings view whose Models page draft a settings restore rewrites too; it must outlive
    // the model.
    void setSettingsViewState(SettingsViewState* state) { settingsViewState_ = state; }
    // The current System Settings as a backup holds them; writes nothing.
    KORVELSystemSettingsSnapshot systemSettingsSnapshot() const;
    // This computer and workspace as a restore plan is checked against.
    SystemSettingsRestoreContext systemSettingsRestoreContext(std::vector<CuratedModel> plannedModels) const;
    SystemSettingsRestorePlan prepareSystemSettingsRestore(const KORVELSystemSettingsSnapshot& snapshot,
                                                           std::vector<CuratedModel> plannedModels = {}) const;
    // Checks the plan again and everything it will write before writing anything (refusals are
    // KORVELBackupError invalidManifest or KORVELMaintenanceError), then applies the memory limit
    // and, inside that change, every other setting in a fixed order; Private Mode, download
    // resuming and caching follow. Returns the plan's warnings, then the companion restore's.
    Task<std::vector<std::string>> applySystemSettingsRestore(SystemSettingsRestorePlan plan, bool confirmAdjustments, bool keepCurrentDefault,
                                                              bool keepCurrentFallback);

    const Actions& actions() const { return actions_; }
    WorkspaceModel& workspace() const { return workspace_; }
    KORVELMaintenanceCoordinator& coordinator() const { return coordinator_; }
    Date now() const { return now_(); }

private:
    // The shared start of the restores: the chooser, then `begin`, then `body` on the main executor.
    void launchRestore(const char* title, KORVELMaintenanceOperation operation, const char* phase,
                       std::function<Task<void>(std::filesystem::path)> body);
    Task<void> systemSettingsRestoreTask(std::filesystem::path file);
    Task<void> backupSetRestoreTask(BackupSetRestoreSelection selection);
    Task<void> factoryResetTask(FactoryResetSelection selection, std::optional<std::filesystem::path> settingsArchive,
                                std::optional<KORVELSystemSettingsSnapshot> settingsSnapshot);
    Task<void> clearLocalDataTask(KORVELBackupSelection selection, std::optional<std::filesystem::path> backup);

    WorkspaceModel& workspace_;
    KORVELMaintenanceCoordinator& coordinator_;
    FolderChooser& folderChooser_;
    KORVELAlertPresenting& alerts_;
    std::function<Date()> now_;
    std::unique_ptr<FileChooser> fileChooser_;
    // Expires with the model, so a background step that ends later touches nothing of it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Actions actions_;
    SettingsSources settings_;
    SettingsViewState* settingsViewState_ = nullptr;
    ChangeNotifier::Subscription libraryChanges_;
    ChangeNotifier::Subscription connectionChanges_;
};

}  // namespace korvel

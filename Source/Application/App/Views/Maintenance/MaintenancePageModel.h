#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Application/ChangeNotifier.h"
#include "Application/KORVELAlert.h"
#include "Application/Maintenance/SystemSettingsRestorePlan.h"
#include "Application/Workspace/ObservationRegistrar.h"
#include "Application/Workspace/Observed.h"
#include "Backup/KORVELBackupSelection.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

class CompanionShortcutManager;
class FolderChooser;
class KORVELAlertPresenting;
class KORVELAppearanceCoordinator;
class KORVELLaunchPreferences;
class KORVELMaintenanceCoordinator;
class KORVELSetupAssistantCoordinator;
class ReaderService;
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

    // What the cards start; each is filled by the issue of its operation.
    struct Actions {
        std::function<void()> createDataBackup;
        std::function<void()> backUpMaintenanceSelection;
        std::function<void()> restoreDataBackup;
        std::function<void()> restoreSystemSettings;
        std::function<void()> restoreModelBackup;
        std::function<void()> chooseClientConnectionsArchive;
        std::function<void()> prepareFactoryReset;
        std::function<void()> prepareClearLocalData;
        std::function<void()> executeFactoryReset;
        std::function<void()> executeClearLocalData;
        std::function<void()> executeBackupSetRestore;
        // With the folder chosen for a Client-connections backup: opens the archive dialog.
        std::function<void(const std::filesystem::path&)> presentClientArchiveBackup;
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
    Observed<bool> inspectingClientArchive{registrar, "inspectingClientArchive", false};
    Observed<std::optional<std::string>> clientArchiveInspectionIssue{registrar, "clientArchiveInspectionIssue"};
    Observed<bool> inspectingRestoreBackup{registrar, "inspectingRestoreBackup", false};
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
    // The installed models not excluded from the backup set, in the library's order.
    std::vector<std::string> selectedBackupModelIDs() const;
    bool canBackUpSelected() const;
    bool hasClientConnections() const;

    // ---- The confirmation dialog ----
    static std::string confirmationTitle(std::optional<MaintenanceConfirmationKind> kind);
    // The first button by kind (none without a kind), then "Cancel".
    std::vector<MaintenanceConfirmationButton> confirmationButtons(std::optional<MaintenanceConfirmationKind> kind) const;
    std::string factoryResetActionTitle() const { return defaultFactoryResetActionTitle; }
    // Shows the dialog for the pending kind and runs what the answer asks; "Cancel" is the default
    // and Escape button, so neither Return nor a dismissal starts the operation.
    void presentConfirmation();
    // The first button: clears the kind, then runs its execute action once.
    void confirm();
    // "Cancel" or any dismissal: clears the kind and runs nothing.
    void cancelConfirmation();

    // "Back Up Client Connections…": asks for a folder, then opens the archive dialog.
    void backUpClientConnections();

    // ---- System Settings ----
    void setSettingsSources(SettingsSources sources) { settings_ = std::move(sources); }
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
    WorkspaceModel& workspace_;
    KORVELMaintenanceCoordinator& coordinator_;
    FolderChooser& folderChooser_;
    KORVELAlertPresenting& alerts_;
    std::function<Date()> now_;
    Actions actions_;
    SettingsSources settings_;
    ChangeNotifier::Subscription libraryChanges_;
    ChangeNotifier::Subscription connectionChanges_;
};

}  // namespace korvel

#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowCommandRouter.h"
#include "Application/Workspace/WorkspaceWindowRestorationStore.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELPlatform/UserDefaults.h"
#include "Views/Setup/KORVELSetupStep.h"

class QWidget;

namespace korvel {

class CompanionDesktopController;
class CompanionDesktopState;
class CompanionShortcutManager;
class KORVELAnnouncementCoordinator;
struct KORVELAnnouncementWindowActivity;
class KORVELMaintenanceCoordinator;
class InspectorWindowSizingCoordinator;
class KORVELAlertPresenting;
class KORVELAppearanceCoordinator;
class KORVELFirstRunConsentCoordinator;
class KORVELLaunchPreferences;
class KORVELPrimaryWorkspaceWindow;
class KORVELSetupAssistantCoordinator;
class KORVELStandardStartup;
class ReaderService;
class SettingsAndSetupWindows;
class SettingsWindowChrome;
class WorkspaceWindowState;

// The application's root object: it owns the coordinators that live as long as the program
// (reader, appearance, launch preferences, setup assistant, first-run consent, window
// restoration, command router, inspector sizing, Settings chrome), the workspace model (made on
// first use, at launch at the latest) and every top-level window it shows: the primary workspace
// window, the first-run agreement, Settings and the setup assistant.
//
// Until consent is valid (a record that accepts the required documents with a minimum age of 18)
// it shows no workspace window, starts no companion and begins no standard start-up; every such
// attempt shows the first-run agreement instead.
//
// Main thread only. The callbacks it hands out hold it through QPointer and do nothing once it
// is gone.
class KORVELApplicationDelegate final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* primaryWorkspaceIdentifier = "tech.quillmark.korvel.tessary.primary-workspace";
    static constexpr const char* primaryWorkspaceAutosaveName = "KORVELPrimaryWorkspace";
    static constexpr const char* firstRunAgreementTitle = "Welcome to KORVEL";
    static constexpr QSize primaryWorkspaceContentSize{1240, 780};

    // What the delegate is built over; the program takes every default, tests replace some.
    struct Environment {
        // Required: the main executor (the Qt event loop in the program).
        Executor* mainExecutor = nullptr;
        // Default: the standard user defaults.
        std::shared_ptr<UserDefaults> defaults;
        // Default: the consent record's standard location.
        std::optional<std::filesystem::path> consentRecordURL;
        // The workspace model's collaborators. Default: the standard defaults as reasoning
        // defaults and every other collaborator at its default.
        std::function<WorkspaceModel::Collaborators()> modelCollaborators;
        // Default: the shared companion state.
        std::shared_ptr<CompanionDesktopState> companion;
        // Default: the idle reader.
        std::shared_ptr<ReaderService> reader;
        // Default: the shared shortcut manager.
        std::shared_ptr<CompanionShortcutManager> shortcuts;
        // Default: modal message boxes.
        std::shared_ptr<KORVELAlertPresenting> alerts;
        // The visible area of the screen a new window goes to; default the primary screen's.
        std::function<std::optional<QRect>()> screenFrame;
        // Brings the application to the front; default raises and activates the active window.
        std::function<void()> activateApplication;
        // Asks the application to quit; default QCoreApplication::quit.
        std::function<void()> terminate;
        // Told the name of each operation that later work fills in ("installMainMenu", …).
        std::function<void(std::string_view operation)> recordPendingOperation;
    };

    explicit KORVELApplicationDelegate(Environment environment);
    ~KORVELApplicationDelegate() override;

    // The program's entry: takes the data folder, refuses a second copy, makes the delegate and
    // calls `applicationDidFinishLaunching` once the event loop runs. Returns 0.
    static int main(int argc, char** argv);

    // Removes the four reasoning preferences, so every reader sees its default.
    static void disableReasoningOutputPreferences(UserDefaults& defaults);

    // ---- Lazy collaborators ----
    WorkspaceModel& model();
    WorkspaceWindowState& primaryWindowState();
    CompanionDesktopController& companionDesktopController();
    KORVELAnnouncementCoordinator& announcementCoordinator();

    // ---- Launch ----
    void applicationDidFinishLaunching();
    bool consentIsValid() const;

    // ---- Standard start-up ----
    void beginStandardStartup();
    void invalidateStartupPresentation();
    // The Settings window's reset of the first-run consent: stops the start-up, then forgets consent.
    void resetFirstRunConsent();

    // ---- Presentation ----
    void showPrimaryWorkspace(bool isStartupPresentation);
    void startCompanionDesktop();
    bool showDefaultCompanion(bool isStartupPresentation);
    void presentFirstRunAgreement();
    void openSettings(std::string_view initialCategory);
    void openSetupAssistant(std::optional<KORVELSetupStep> initialStep = std::nullopt);

    // ---- Window lifecycle ----
    // The primary window is about to close or be ordered out: the delegate forgets it.
    void primaryWorkspaceCloseRequested(KORVELPrimaryWorkspaceWindow& window);

    // ---- Filled in by later work; each only reports its name for now ----
    void installMainMenu();
    void showDetachedSession(const UUID& sessionID, bool isStartupPresentation);
    void minimizeSessionWindowForCompanion();
    void toggleConfiguredCompanion();
    void toggleSessionWindowFromViewMenu();
    void toggleCompanion(KORVELCompanionCharacter character);
    void observePrimaryWorkspaceClose(KORVELPrimaryWorkspaceWindow& window);
    void restoreCompanionRuntimeAfterPresentation();
    void installAnnouncementActivityObservation();
    void presentAnnouncements();

    // ---- State read by the other parts of the shell and by tests ----
    KORVELPrimaryWorkspaceWindow* workspaceWindow() const;
    QWidget* firstRunAgreementWindow() const;
    KORVELFirstRunConsentCoordinator& firstRunConsentCoordinator() const { return *firstRunConsentCoordinator_; }
    KORVELLaunchPreferences& launchPreferences() const { return *launchPreferences_; }
    KORVELSetupAssistantCoordinator& setupAssistantCoordinator() const { return *setupAssistantCoordinator_; }
    WorkspaceWindowRestorationStore& restorationStore() { return restorationStore_; }
    WorkspaceWindowCommandRouter& commandRouter() { return commandRouter_; }
    InspectorWindowSizingCoordinator& inspectorWindowSizing() const { return *inspectorWindowSizing_; }
    KORVELStandardStartup& standardStartup() const { return *startup_; }
    SettingsAndSetupWindows& settingsAndSetupWindows() const { return *settingsAndSetupWindows_; }
    KORVELMaintenanceCoordinator& maintenanceCoordinator() const { return *maintenanceCoordinator_; }
    const KORVELAnnouncementWindowActivity& announcementWindowActivity() const { return *announcementWindowActivity_; }
    CompanionShortcutManager& shortcutManager() const { return *shortcuts_; }
    bool hasModel() const { return model_ != nullptr; }
    bool hasCompanionDesktopController() const { return companionDesktopController_ != nullptr; }
    bool isTerminating() const { return isTerminating_; }
    void setTerminating(bool terminating) { isTerminating_ = terminating; }
    bool isQuitPreparationRunning() const { return quitPreparationRunning_; }

private:
    class StartupHost;

    void recordPending(std::string_view operation) const;
    void acceptFirstRunAgreement();

    Environment environment_;
    Executor& mainExecutor_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<CompanionDesktopState> companion_;

    // In the order the delegate makes them.
    std::unique_ptr<WorkspaceModel> model_;
    std::shared_ptr<ReaderService> reader_;
    std::unique_ptr<KORVELMaintenanceCoordinator> maintenanceCoordinator_;
    std::unique_ptr<KORVELAppearanceCoordinator> appearanceCoordinator_;
    std::shared_ptr<KORVELLaunchPreferences> launchPreferences_;
    std::unique_ptr<KORVELSetupAssistantCoordinator> setupAssistantCoordinator_;
    std::unique_ptr<KORVELFirstRunConsentCoordinator> firstRunConsentCoordinator_;
    std::unique_ptr<KORVELAnnouncementCoordinator> announcementCoordinator_;
    std::unique_ptr<KORVELAnnouncementWindowActivity> announcementWindowActivity_;
    QPointer<QWidget> firstRunAgreementWindow_;
    WorkspaceWindowRestorationStore restorationStore_;
    WorkspaceWindowCommandRouter commandRouter_;
    std::unique_ptr<InspectorWindowSizingCoordinator> inspectorWindowSizing_;
    std::unique_ptr<CompanionDesktopController> companionDesktopController_;
    std::shared_ptr<WorkspaceWindowState> primaryWindowState_;
    QPointer<KORVELPrimaryWorkspaceWindow> workspaceWindow_;
    QPointer<KORVELPrimaryWorkspaceWindow> workspaceWindowHiddenByCompanion_;
    std::unique_ptr<SettingsWindowChrome> settingsWindowChrome_;
    std::unique_ptr<SettingsAndSetupWindows> settingsAndSetupWindows_;
    std::unique_ptr<StartupHost> startupHost_;
    std::unique_ptr<KORVELStandardStartup> startup_;
    std::shared_ptr<CompanionShortcutManager> shortcuts_;
    bool isTerminating_ = false;
    bool quitPreparationRunning_ = false;
};

}  // namespace korvel
